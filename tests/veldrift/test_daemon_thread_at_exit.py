"""A host's daemon thread that is inside stream_raw when the program ends.

The interpreter ends such a thread when it next wants the GIL; on glibc that unwinds the thread's C++
frames, which must neither touch Python nor stop the unwinding. Each run is a fresh process whose daemon
thread reads a stream that a loopback server here feeds a delta every millisecond, while the process's
main thread returns.
"""
import os
import subprocess
import sys
import textwrap
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from sse_server import event, serve  # noqa: E402,F401  (serve is a fixture)

RUNS = 40

CHILD = textwrap.dedent("""
    import sys
    import threading

    from routes import veldrift

    flowing = threading.Event()

    def consume():
        for n, _ in enumerate(veldrift.stream_raw(sys.argv[1], {}, {"stream": True})):
            if n == 5:
                flowing.set()

    threading.Thread(target=consume, daemon=True).start()
    if not flowing.wait(10):
        raise SystemExit("no deltas arrived")
""")


# The stream ends on the daemon thread and drops the last reference to the host's debug_logger, whose
# finalizer gives up the GIL (here: short sleeps) while the main thread returns: the thread is ended
# inside that finalizer, below the module's own release of the logger.
RELEASE_RUNS = 5

RELEASE_CHILD = textwrap.dedent("""
    import sys
    import threading
    import time

    from routes import veldrift

    releasing = threading.Event()

    class Diagnostics(dict):
        def __del__(self, sleep=time.sleep):
            releasing.set()
            for _ in range(100):
                sleep(0.002)

    def consume():
        for _ in veldrift.stream_raw(sys.argv[1], {}, {"stream": True}, Diagnostics(caller="test")):
            pass

    threading.Thread(target=consume, daemon=True).start()
    if not releasing.wait(10):
        raise SystemExit("the stream did not end")
""")


def run_children(code, url, runs):
    import routes.veldrift

    stage = os.path.dirname(os.path.dirname(routes.veldrift.__file__))
    env = dict(os.environ, PYTHONPATH=stage)
    for run in range(runs):
        child = subprocess.run([sys.executable, "-c", code, url], env=env, capture_output=True, text=True, timeout=60)
        assert (child.returncode, child.stderr) == (0, ""), f"run {run}"


@pytest.mark.skipif(sys.platform == "win32", reason="Windows ends such threads without unwinding their stacks")
def test_exit_while_a_daemon_thread_streams(serve):
    stopping = threading.Event()

    def feed(ex):
        ex.send_head()
        try:
            while not stopping.wait(0.001):
                ex.chunk(event({"type": "response.output_text.delta", "delta": "x"}))
        except OSError:  # the child has gone
            pass

    server = serve(feed)
    try:
        run_children(CHILD, server.url(), RUNS)
    finally:
        stopping.set()


@pytest.mark.skipif(sys.platform == "win32", reason="Windows ends such threads without unwinding their stacks")
def test_exit_while_the_ending_stream_releases_a_slow_finalizer(serve):
    def answer(ex):
        ex.send_head()
        ex.chunk(event({"type": "response.output_text.delta", "delta": "x"}))
        ex.chunk(event({"type": "response.completed", "response": {}}))
        ex.end()

    run_children(RELEASE_CHILD, serve(answer).url(), RELEASE_RUNS)
