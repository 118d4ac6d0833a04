import os
import sys
from pathlib import Path

# The built modules are imported from the staging tree, shaped as the host imports them.
STAGE = Path(os.environ.get("QUORVANE_STAGE", Path(__file__).resolve().parent.parent / "build" / "stage"))
if str(STAGE) not in sys.path:
    sys.path.insert(0, str(STAGE))

TESTS = str(Path(__file__).resolve().parent)
if TESTS not in sys.path:
    sys.path.append(TESTS)
