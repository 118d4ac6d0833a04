"""Per call: time-out, opener, retries; and the headers every request carries."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import email.utils
import random
import socket
import threading
import time
import types
import urllib.error
import urllib.request

import pytest

import routes.veldrift as v
from sse_server import event, replies, serve, sse, status  # noqa: F401  (serve is a fixture)

PAYLOAD = {"model": "m", "stream": True}
TEXT = event({"type": "response.output_text.delta", "delta": "hi"})
DONE = b"data: [DONE]\n\n"


class Recorder:
    """An opener that records its calls and opens through a plain urllib opener."""

    def __init__(self):
        self.calls = []

    def open(self, request, timeout):
        self.calls.append(timeout)
        return urllib.request.build_opener().open(request, timeout=timeout)


def test_timeout_and_opener_per_call(serve, monkeypatch):
    server = serve(sse(TEXT, DONE))
    module_opener, own = Recorder(), Recorder()
    monkeypatch.setattr(v, "_urllib_opener_local", module_opener)
    for kwargs in ({}, {"timeout": 2.5}, {"timeout": None}, {"opener": None, "timeout": 7}):
        assert list(v.stream_raw(server.url(), {}, PAYLOAD, **kwargs)) == [{"content": "hi"}]
    assert list(v.stream_raw(server.url(), {}, PAYLOAD, opener=own, timeout=1)) == [{"content": "hi"}]
    assert module_opener.calls == [300, 2.5, None, 7] and own.calls == [1]


def test_timeout_ends_a_stalled_read(serve):
    server = serve(sse(TEXT, then=lambda ex: ex.wait_client_close()))
    gen = v.stream_raw(server.url(), {}, PAYLOAD, timeout=0.2)
    assert next(gen) == {"content": "hi"}
    with pytest.raises(TimeoutError):
        next(gen)
    assert server.finished().client_closed is True


@pytest.mark.parametrize("kwargs, error", [
    ({"timeout": 0}, ValueError), ({"timeout": -1.5}, ValueError), ({"timeout": float("nan")}, ValueError),
    ({"timeout": float("inf")}, ValueError), ({"timeout": "5"}, TypeError), ({"timeout": True}, TypeError),
    ({"opener": 5}, TypeError), ({"opener": types.SimpleNamespace(open=1)}, TypeError),
    ({"retries": -1}, ValueError), ({"retries": 1.0}, TypeError), ({"retries": True}, TypeError),
    ({"retries": None}, TypeError), ({"retry": 1}, TypeError),
])
def test_wrong_options_raise_at_the_call(kwargs, error):
    with pytest.raises(error, match="stream_raw()"):
        v.stream_raw("http://127.0.0.1:9/", {}, PAYLOAD, **kwargs)


def test_options_are_keyword_only():
    with pytest.raises(TypeError, match=r"takes from 3 to 4 positional arguments but 5 were given"):
        v.stream_raw("http://127.0.0.1:9/", {}, PAYLOAD, None, 30)


# ---- retries ---------------------------------------------------------------------------------------------

OK = sse(TEXT, DONE)
NOW = 1_000_000.0


def failing(code, *headers):
    return status(code, "Failed", list(headers), b'{"error": "x"}')


# (replies, retries, waits the stream slept, status of the failure that propagates or None)
RETRIES = {
    "429 with Retry-After": ([failing(429, ("Retry-After", "2")), OK], 2, [2.0], None),
    "503 without a hint: back-off": ([failing(503), failing(503), OK], 3, [0.5, 1.0], None),
    "retry-after-ms": ([failing(500, ("retry-after-ms", "250"), ("Retry-After", "9")), OK], 1, [0.25], None),
    "Retry-After as an HTTP date": (
        [failing(502, ("Retry-After", email.utils.formatdate(NOW + 7, usegmt=True))), OK], 1, [7.0], None),
    "Retry-After of zero": ([failing(408, ("Retry-After", "0")), OK], 1, [0.0], None),
    "unreadable Retry-After: back-off": ([failing(504, ("Retry-After", "soon")), OK], 1, [0.5], None),
    "Retry-After over 60 s is not retried": ([failing(429, ("Retry-After", "61")), OK], 3, [], 429),
    "x-should-retry false": ([failing(503, ("x-should-retry", "false")), OK], 3, [], 503),
    "x-should-retry true retries any status": ([failing(400, ("X-Should-Retry", "true")), OK], 1, [0.5], None),
    "other statuses are not retried": ([failing(400), OK], 3, [], 400),
    "409": ([failing(409), OK], 1, [0.5], None),
    "the last failure propagates": ([failing(503)], 2, [0.5, 1.0], 503),
    "retries=0 sends once": ([failing(503), OK], 0, [], 503),
}


@pytest.fixture
def clock(monkeypatch):
    """The module's clock: waits are recorded, not slept; jitter at its middle."""
    slept = []
    monkeypatch.setattr(v, "time", types.SimpleNamespace(time=lambda: NOW, sleep=slept.append), raising=False)
    monkeypatch.setattr(random, "random", lambda: 0.5)
    return slept


@pytest.mark.parametrize("handlers, retries, waits, failure", RETRIES.values(), ids=RETRIES.keys())
def test_retries(serve, clock, handlers, retries, waits, failure):
    server = serve(replies(*handlers))
    log = {}
    gen = v.stream_raw(server.url(), {}, PAYLOAD, log, retries=retries)
    if failure is None:
        assert list(gen) == [{"content": "hi"}]
    else:
        with pytest.raises(urllib.error.HTTPError) as info:
            next(gen)
        assert info.value.code == failure
        info.value.close()
    assert clock == waits
    assert len(server.requests) == len(waits) + 1
    assert [server.finished(n).body for n in range(len(waits) + 1)] == [server.requests[0].body] * (len(waits) + 1)
    if waits:
        assert [list(r) for r in log["retries"]] == [["status", "error", "wait"]] * len(waits)
        assert [r["wait"] for r in log["retries"]] == waits
        assert all(r["error"] == "HTTP Error %d: Failed" % r["status"] for r in log["retries"])
    else:
        assert "retries" not in log


def test_connection_errors_are_retried(clock):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # nothing listens there once the socket is closed
    log = {}
    with pytest.raises(urllib.error.URLError) as info:
        next(v.stream_raw(f"http://127.0.0.1:{port}/", {}, PAYLOAD, log, retries=2))
    assert isinstance(info.value.reason, ConnectionRefusedError)
    assert clock == [0.5, 1.0]
    assert [(r["status"], r["wait"]) for r in log["retries"]] == [(None, 0.5), (None, 1.0)]
    assert "Connection refused" in log["retries"][0]["error"] or "10061" in log["retries"][0]["error"]


def test_backoff_jitter_and_ceiling(serve, monkeypatch):
    slept = []
    monkeypatch.setattr(v, "time", types.SimpleNamespace(time=time.time, sleep=slept.append), raising=False)
    server = serve(failing(503))
    with pytest.raises(urllib.error.HTTPError):
        next(v.stream_raw(server.url(), {}, PAYLOAD, retries=7))
    assert len(slept) == 7
    for n, wait in enumerate(slept):
        base = min(0.5 * 2 ** n, 8.0)
        assert 0.75 * base <= wait <= min(1.25 * base, 8.0)


def test_nothing_is_retried_after_a_2xx(serve, clock):
    # the reply's body breaks off mid-chunk: that propagates, the request is not sent again
    server = serve(sse(TEXT, then=lambda ex: ex.conn.sendall(b"ff\r\npartial")))
    log = {}
    gen = v.stream_raw(server.url(), {}, PAYLOAD, log, retries=3)
    assert next(gen) == {"content": "hi"}
    with pytest.raises(Exception):
        next(gen)
    assert clock == [] and len(server.requests) == 1 and "retries" not in log


# ---- headers -----------------------------------------------------------------------------------------

# (caller's headers, expected Content-Type and Accept on the wire)
HEADER_CASES = {
    "none given": ({}, "application/json", "text/event-stream"),
    "only authorization": ({"Authorization": "Bearer k"}, "application/json", "text/event-stream"),
    "own content type, any case": ({"content-TYPE": "application/json; charset=utf-8"},
                                   "application/json; charset=utf-8", "text/event-stream"),
    "own accept": ({"ACCEPT": "*/*"}, "application/json", "*/*"),
    "both own": ({"Content-Type": "text/plain", "Accept": "application/x-ndjson"}, "text/plain", "application/x-ndjson"),
}


@pytest.mark.parametrize("headers, content_type, accept", HEADER_CASES.values(), ids=HEADER_CASES.keys())
def test_request_headers(serve, headers, content_type, accept):
    server = serve(sse(TEXT, DONE))
    given = dict(headers)
    list(v.stream_raw(server.url(), headers, PAYLOAD))
    ex = server.finished()
    assert (ex.header("Content-Type"), ex.header("Accept")) == (content_type, accept)
    assert [k.lower() for k, _ in ex.headers].count("content-type") == 1
    assert [k.lower() for k, _ in ex.headers].count("accept") == 1
    if "Authorization" in headers:
        assert ex.header("Authorization") == "Bearer k"
    assert headers == given and list(headers) == list(given)
