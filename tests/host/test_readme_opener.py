"""The README's opener example, run as written: a host opener with a 2-second time-out makes a stalled
loopback stream raise the time-out error in about 2 seconds instead of 300."""
import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "veldrift"))
from sse_server import serve, sse  # noqa: E402,F401  (serve is a fixture)

STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage")).absolute()
STALL = 30.0  # the server holds a stalled exchange this long at most, so no wait is unbounded


def readme_example():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Integrating into a host application"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


@pytest.fixture
def host_opener(staged_modules, monkeypatch):
    _, veldrift, _ = staged_modules
    monkeypatch.setattr(veldrift, "_urllib_opener_local", veldrift._urllib_opener_local)  # restored after
    namespace = {}
    exec(compile(readme_example(), "README.md", "exec"), namespace)
    assert veldrift._urllib_opener_local is namespace["veldrift"]._urllib_opener_local
    assert type(veldrift._urllib_opener_local).__name__ == "HostOpener"
    return veldrift


TEXT = b'data: {"type": "response.output_text.delta", "delta": "Hel"}\n\n'


def stall(ex):
    ex.wait_client_close(STALL)


@pytest.mark.parametrize("handler, before", [(stall, []), (sse(TEXT, then=stall), [{"content": "Hel"}])],
                         ids=["stalls before the head", "stalls after a delta"])
def test_host_opener_time_out_applies_to_a_stalled_stream(host_opener, serve, handler, before):
    server = serve(handler)
    stream = host_opener.stream_raw(server.url(), {"Content-Type": "application/json"}, {"model": "m"})
    got = []
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        for delta in stream:
            got.append(delta)
    elapsed = time.monotonic() - start
    assert got == before
    assert elapsed < STALL / 2  # about 2 s; the module's own 300 s (or the server's STALL) would be far longer


def test_readme_example_passes_strict_mypy(tmp_path):
    example = tmp_path / "host_opener.py"
    example.write_text(readme_example(), encoding="utf-8")
    (tmp_path / "mypy.ini").write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\n", encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(STAGE))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", str(tmp_path / "mypy.ini"),
                           str(example)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
