"""A host's daemon thread that is inside the tray's compiled code when the program ends.

The interpreter ends such a thread when it next wants the GIL; on glibc that unwinds the thread's C++
frames, which must neither touch Python nor stop the unwinding. Each run is a fresh process whose daemon
thread runs the status monitor (a real status query, the module's `time` made fast) while the main
thread returns without stopping it: what a host driving TrayManager itself, or an interrupted tray, does.
"""
import sys

import pytest

RUNS = 12

CHILD = """
import threading
import time
import types

import pennock

cycles = []
cycling = threading.Event()

def sleep(seconds):
    cycles.append(seconds)
    if len(cycles) == 3:
        cycling.set()
    time.sleep(0.001)

pennock.time = types.SimpleNamespace(sleep=sleep)
threading.Thread(target=pennock.TrayManager()._status_monitor, daemon=True).start()
if not cycling.wait(30):
    raise SystemExit("the monitor did not cycle")
"""


@pytest.mark.skipif(sys.platform == "win32", reason="Windows ends such threads without unwinding their stacks")
def test_exit_while_the_status_monitor_runs(make_app, run_import):
    app = make_app()
    for run in range(RUNS):
        child = run_import(app, code=CHILD)
        assert (child.returncode, child.stderr) == (0, ""), f"run {run}"
