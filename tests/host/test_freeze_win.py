"""`make freeze-win HOST=<folder>`: the folder is checked before anything is built or started, with a
message that says what is wrong. (The freezing itself runs in the Windows desktop run under Wine:
tests/windows/test_wine_desktop.py freezes the demo and a second host folder with the same script.)"""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

pytestmark = pytest.mark.skipif(os.name == "nt", reason="make freeze-win runs on Linux")


@pytest.mark.parametrize("host, message", [
    ("", "error: no host folder given: make freeze-win HOST=/path/to/host-app [NAME=name]"),
    ("{tmp}/missing", "error: {tmp}/missing is not a folder"),
    ("{tmp}/no server", "error: {tmp}/no server has no quorvane_server.py: HOST= must be a host application folder"),
])
def test_refuses_a_folder_without_the_service_script(tmp_path, host, message):
    (tmp_path / "no server").mkdir()
    (tmp_path / "no server" / "utils.py").write_text("")
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "MAKEFLAGS", "MAKELEVEL")}
    done = subprocess.run(["make", "--no-print-directory", "-C", str(ROOT), "freeze-win", "HOST=" + host.format(tmp=tmp_path)],
                          env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert done.stderr.startswith(message.format(tmp=tmp_path)), done.stderr
    assert done.stdout == ""          # refused before any build step
