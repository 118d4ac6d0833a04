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


# A start on a daemon thread whose child service ends at once, while the main thread returns. The
# child's Popen must not be released inside the call: its finalizer gives up the GIL (here: short
# sleeps before the real one, which waits for the child) and the interpreter ends the thread there.
SPAWN_RUNS = 5

SPAWN_CHILD = """
import subprocess
import threading
import time
import types

import pennock

reported = threading.Event()

class Child(subprocess.Popen):
    def poll(self):
        self.wait(10)
        return super().poll()

    def __del__(self, sleep=time.sleep):
        for _ in range(100):
            sleep(0.002)
        super().__del__()

def log(message, level="INFO"):
    if message.startswith("Service log tail"):
        reported.set()

subprocess.Popen = Child
pennock.log = log
pennock.time = types.SimpleNamespace(sleep=lambda seconds: None)
threading.Thread(target=pennock.start_server, daemon=True).start()
if not reported.wait(30):
    raise SystemExit("the start did not end")
"""


@pytest.mark.skipif(sys.platform == "win32", reason="Windows ends such threads without unwinding their stacks")
def test_exit_while_a_start_on_a_daemon_thread_returns(make_app, run_import):
    app = make_app()     # no service script: the child ends at once
    for run in range(SPAWN_RUNS):
        child = run_import(app, code=SPAWN_CHILD)
        assert (child.returncode, child.stderr) == (0, ""), f"run {run}"
