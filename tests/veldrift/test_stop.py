"""Stop from any thread: a chat UI's worker advances the stream, its UI thread calls close()."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import gc
import json
import threading
import time
import weakref

import psutil
import pytest

import routes.veldrift as v
from sse_server import WAIT, event, serve, sse, status, tls  # noqa: F401  (serve and tls are fixtures)

HEADERS = {"Content-Type": "application/json"}
PAYLOAD = {"model": "m", "stream": True}
CLOSE_RETURNS = 0.05  # close() never waits for the reader
READER_ENDS = 0.2  # after close() returned


def text(s):
    return {"type": "response.output_text.delta", "delta": s}


def wait_until(condition, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not met in time"
        threading.Event().wait(0.002)


class Reader:
    """Advances a stream on a thread of its own, as a chat UI's worker does. A delta from an advance that
    began after close() had returned is a late one."""

    def __init__(self, gen):
        self.gen = gen
        self.deltas, self.late = [], []
        self.error = None
        self.closed_at = self.ended_at = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                after_close = self.closed_at is not None
                try:
                    d = next(self.gen)
                except StopIteration:
                    break
                (self.late if after_close else self.deltas).append(d)
        except BaseException as e:  # the test reports it
            self.error = e
        finally:
            self.ended_at = time.monotonic()

    def blocked_in_socket(self):
        """True while the reader waits inside a receive on its socket (plain or TLS)."""
        frame = sys._current_frames().get(self.thread.ident)
        return frame is not None and os.path.basename(frame.f_code.co_filename) in ("socket.py", "ssl.py")

    def stop(self):
        """close() from this thread; its duration."""
        start = time.monotonic()
        assert self.gen.close() is None
        self.closed_at = time.monotonic()
        return self.closed_at - start

    def ended(self, timeout=WAIT):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the reader did not end"
        assert self.error is None, repr(self.error)
        assert self.late == []
        return self.ended_at - self.closed_at


def blocked_after_one_event(ex):
    ex.send_head()
    ex.chunk(event(text("first")))
    ex.wait_client_close()


@pytest.mark.parametrize("over_tls, timeout", [(False, 300), (True, 300), (False, None), (True, None)],
                         ids=["plain", "tls", "plain without time-out", "tls without time-out"])
def test_stop_while_blocked_in_a_read(serve, tls, over_tls, timeout):
    # with a time-out the reader waits for the socket to be readable, without one inside the receive itself
    server = serve(blocked_after_one_event, tls.server if over_tls else None)
    log = {}
    opener = tls.opener(v._PostRedirectHandlerLocal) if over_tls else None
    reader = Reader(v.stream_raw(server.url(), HEADERS, PAYLOAD, log, opener=opener, timeout=timeout))
    wait_until(lambda: reader.deltas and reader.blocked_in_socket())
    assert reader.stop() < CLOSE_RETURNS
    assert reader.ended() < READER_ENDS
    assert reader.deltas == [{"content": "first"}]
    assert log == {"stopped": True, "raw_sse_count": 1, "raw_sse_tail": [json.dumps(text("first"))]}
    assert server.finished().client_closed is True
    assert next(reader.gen, None) is None and reader.gen.close() is None


def flowing(ex):
    """Events without end, a little apart, until the client goes away."""
    ex.send_head()
    try:
        for i in range(20000):
            ex.chunk(event(text(str(i))))
            ex.done.wait(0.001)
    except OSError:
        pass


@pytest.mark.parametrize("over_tls", [False, True], ids=["plain", "tls"])
def test_stop_while_events_flow(serve, tls, over_tls):
    server = serve(flowing, tls.server if over_tls else None)
    opener = tls.opener() if over_tls else None
    reader = Reader(v.stream_raw(server.url(), HEADERS, PAYLOAD, opener=opener))
    wait_until(lambda: len(reader.deltas) >= 20)
    assert reader.stop() < CLOSE_RETURNS
    assert reader.ended() < READER_ENDS
    assert reader.deltas == [{"content": str(i)} for i in range(len(reader.deltas))]
    server.finished()


def test_stop_while_opening_reads_no_body(serve):
    release = threading.Event()

    def late_reply(ex):
        release.wait(WAIT)
        blocked_after_one_event(ex)

    server = serve(late_reply)
    log = {"turn": 1}
    reader = Reader(v.stream_raw(server.url(), HEADERS, PAYLOAD, log))
    wait_until(lambda: server.requests and reader.blocked_in_socket())
    assert reader.stop() < CLOSE_RETURNS
    assert reader.thread.is_alive()  # the opening itself is not cut short: it ends when the reply comes
    release.set()
    reader.ended()
    assert reader.deltas == [] and log["stopped"] is True
    assert server.finished().client_closed is True


def test_stop_during_a_retry_wait(serve):
    server = serve(status(503, "Service Unavailable", [("Retry-After", "30")]))
    log = {}
    reader = Reader(v.stream_raw(server.url(), HEADERS, PAYLOAD, log, retries=3))
    wait_until(lambda: "retries" in log)
    assert reader.stop() < CLOSE_RETURNS
    assert reader.ended() < READER_ENDS
    assert [r["wait"] for r in log["retries"]] == [30.0] and log["stopped"] is True
    assert len(server.requests) == 1


def test_stop_before_the_request_is_sent(serve):
    server = serve(blocked_after_one_event)
    entered, go = threading.Event(), threading.Event()

    class SlowLog(dict):
        def __setitem__(self, key, value):
            entered.set()
            go.wait(WAIT)
            super().__setitem__(key, value)

    log = SlowLog(turn=1)
    reader = Reader(v.stream_raw(server.url(), HEADERS, PAYLOAD, log))
    assert entered.wait(WAIT)
    reader.stop()
    go.set()
    reader.ended()
    assert reader.deltas == [] and server.requests == []
    assert list(log) == ["turn", "body", "payload", "size", "url", "timestamp", "stopped"]  # nothing was read


class HostResponse:
    """A host opener's response without a socket to reach: its read waits until the test lets it go."""

    def __init__(self):
        self.reading, self.release = threading.Event(), threading.Event()
        self.exits = []

    def open(self, request, timeout):
        return self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exits.append(exc[0])

    def read(self, n):
        self.reading.set()
        self.release.wait(WAIT)
        return event(text("after the stop"))


def test_stop_of_a_read_that_cannot_be_woken():
    host = HostResponse()
    log = {}
    reader = Reader(v.stream_raw("http://127.0.0.1:9/", HEADERS, PAYLOAD, log, opener=host))
    assert host.reading.wait(WAIT)
    assert reader.stop() < CLOSE_RETURNS
    assert reader.thread.is_alive()
    host.release.set()
    reader.ended()
    assert reader.deltas == [] and host.exits == [None]
    assert log == {"stopped": True, "raw_sse_count": 0, "raw_sse_tail": []}


def test_advances_from_other_threads_while_stopped():
    # After the Stop, another thread's next() sees the stream ended; its own thread's close() is refused.
    host = HostResponse()
    holder = {}

    class Log(dict):
        def __setitem__(self, key, value):
            super().__setitem__(key, value)
            with pytest.raises(ValueError, match="already executing"):
                holder["gen"].close()

    holder["gen"] = gen = v.stream_raw("http://127.0.0.1:9/", HEADERS, PAYLOAD, Log(), opener=host)
    reader = Reader(gen)
    assert host.reading.wait(WAIT)
    with pytest.raises(ValueError, match="already executing"):
        next(gen)
    reader.stop()
    assert next(gen, "ended") == "ended" and gen.close() is None
    host.release.set()
    reader.ended()
    holder.clear()


# ---- a Stop racing the reader, many times (under the sanitizers: no report, nothing left behind) -----

def open_descriptors():
    process = psutil.Process()
    return process.num_handles() if sys.platform == "win32" else process.num_fds()


def test_stop_racing_the_reader(serve):
    server = serve(flowing)
    rounds = 300
    tp = type(v.stream_raw("u", {}, {}))
    before = sys.getrefcount(tp)
    descriptors = open_descriptors()
    refs = []
    for i in range(rounds):
        log = {}
        reader = Reader(v.stream_raw(server.url(), HEADERS, PAYLOAD, log))
        # closed at once (opening), at the first delta, after a few, or blocked in a read
        if i % 4 == 1:
            wait_until(lambda: reader.deltas or reader.ended_at)
        elif i % 4 == 2:
            wait_until(lambda: len(reader.deltas) >= 3 or reader.ended_at)
        elif i % 4 == 3:
            wait_until(lambda: reader.blocked_in_socket() or reader.ended_at)
        reader.stop()
        reader.ended()
        assert reader.deltas == [{"content": str(n)} for n in range(len(reader.deltas))]
        refs.append(weakref.ref(reader.gen))
        del reader
    for n in range(rounds):
        server.finished(n)
    gc.collect()
    assert [r for r in refs if r() is not None] == []
    assert sys.getrefcount(tp) == before
    assert open_descriptors() <= descriptors  # every response's socket closed
