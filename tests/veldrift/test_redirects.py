import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import json
import urllib.error
import urllib.request

import pytest

import routes.veldrift as v
from sse_server import event, serve, sse, status  # noqa: F401  (serve is a fixture)

CREDENTIALS = {"authorization", "proxy-authorization", "cookie", "api-key", "x-api-key"}
HEADERS = {"Content-Type": "application/json", "authorization": "Bearer sk", "PROXY-Authorization": "p",
           "Cookie": "c=1", "api-key": "k", "X-Api-Key": "k", "X-Trace": "t"}


def test_module_body():
    names = [k for k in vars(v) if not k.startswith("__")]
    assert names == ["json", "urllib", "convert_messages", "_normalize_content", "convert_tools", "build_payload",
                     "normalize_response", "stream_raw", "_PostRedirectHandlerLocal", "_urllib_opener_local"]
    assert v.__doc__.startswith("OpenAI Responses API support for Quorvane.\n")
    assert v.stream_raw.__doc__.startswith("stream_raw(url, headers, payload, debug_logger=None)\n\n"
                                           "POST a streaming Responses API request and yield deltas.\n")
    assert v.urllib.request is urllib.request and v.urllib.error is urllib.error and v.json is json
    cls = v._PostRedirectHandlerLocal
    assert cls.__bases__ == (urllib.request.HTTPRedirectHandler,)
    assert cls.__doc__ == "Preserve POST method + body on 307/308 redirects (default urllib converts to GET)."
    assert [k for k in vars(cls) if not k.startswith("__")] == ["redirect_request"]
    assert cls.__module__ == v.stream_raw.__module__ == "routes.veldrift"
    assert cls.__qualname__ == "_PostRedirectHandlerLocal"
    assert cls.redirect_request.__qualname__ == "_PostRedirectHandlerLocal.redirect_request"
    redirectors = [h for h in v._urllib_opener_local.handlers if isinstance(h, urllib.request.HTTPRedirectHandler)]
    assert [type(h) for h in redirectors] == [cls]


@pytest.mark.parametrize("name, replacement", [("HTTPRedirectHandler", None), ("build_opener", SystemExit(1))],
                         ids=["missing base class", "SystemExit from build_opener"])
def test_failing_module_body_aborts_the_import_unchanged(monkeypatch, name, replacement):
    import importlib

    if replacement is None:
        monkeypatch.delattr(urllib.request, name)
        expected = AttributeError
    else:
        def fail(*args):
            raise replacement
        monkeypatch.setattr(urllib.request, name, fail)
        expected = SystemExit
    saved = sys.modules.pop("routes.veldrift")
    try:
        with pytest.raises(expected) as info:
            importlib.import_module("routes.veldrift")
        assert replacement is None or info.value is replacement
        assert "routes.veldrift" not in sys.modules
        monkeypatch.undo()
        assert importlib.import_module("routes.veldrift").convert_tools(None) == []
    finally:
        sys.modules["routes.veldrift"] = saved
        sys.modules["routes"].veldrift = saved


def _redirect(method, code, old="http://api.test/v1/responses", new="http://api.test/v2/responses"):
    req = urllib.request.Request(old, data=b'{"a":1}', headers=HEADERS, method=method,
                                 origin_req_host="origin.test")
    handler = v._PostRedirectHandlerLocal()
    return req, handler.redirect_request(req, None, code, "Moved", {}, new)


@pytest.mark.parametrize("method, code", [("POST", 307), ("POST", 308), ("PUT", 307), ("PUT", 308)])
def test_post_and_put_repeated_on_307_308(method, code):
    req, new = _redirect(method, code)
    assert new.get_method() == method and new.data is req.data
    assert new.full_url == "http://api.test/v2/responses"
    assert new.headers == req.headers  # same origin: every header kept
    assert new.origin_req_host == "origin.test" and new.unverifiable is True


@pytest.mark.parametrize("method, code", [("POST", 301), ("POST", 302), ("POST", 303), ("GET", 307), ("GET", 308)])
def test_other_redirects_follow_the_library_rule(method, code):
    req, new = _redirect(method, code)
    assert new.get_method() == "GET" and new.data is None
    assert "Content-type" not in new.headers and new.unverifiable is True


@pytest.mark.parametrize("method, code", [("post", 307), ("PUT", 302), ("DELETE", 308)])
def test_library_refusals_propagate(method, code):
    with pytest.raises(urllib.error.HTTPError) as info:
        _redirect(method, code)
    assert info.value.code == code


@pytest.mark.parametrize("old, new, same", [
    ("http://api.test/v1", "http://API.Test:80/v2", True),
    ("https://api.test/v1", "https://api.test:443/v2", True),
    ("HTTPS://api.test:8443/v1", "https://API.TEST:8443/x", True),
    ("https://api.test/v1", "http://api.test/v1", False),  # downgrade
    ("http://api.test/v1", "http://api.test:8080/v1", False),
    ("http://api.test/v1", "http://evil.test/v1", False),
    ("http://api.test/v1", "http://api.test:bad/v1", False),
])
@pytest.mark.parametrize("code", [307, 303])
def test_credentials_stay_with_their_origin(old, new, same, code):
    _, request = _redirect("POST", code, old, new)
    sent = {k.lower() for k in request.headers}
    assert "x-trace" in sent
    assert (sent & CREDENTIALS) == (CREDENTIALS if same else set())


@pytest.mark.parametrize("args, kwargs", [
    ((None,) * 5, {}), ((None,) * 7, {}), ((None,) * 6, {"extra": 1}),
], ids=["too few", "too many", "unknown keyword"])
def test_redirect_request_argument_errors(args, kwargs):
    with pytest.raises(TypeError, match=r"_PostRedirectHandlerLocal\.redirect_request\(\)"):
        v._PostRedirectHandlerLocal().redirect_request(*args, **kwargs)


@pytest.mark.parametrize("code, same_origin, method", [
    (307, False, "POST"), (308, False, "POST"), (308, True, "POST"), (303, False, "GET"),
])
def test_stream_follows_redirects(serve, code, same_origin, method):
    done = event({"type": "response.output_text.delta", "delta": "ok"})
    target = serve(sse(done))
    if same_origin:
        def handler(ex):
            if ex.path == "/v1/responses":
                status(code, "Moved", [("Location", "/v2/responses")])(ex)
            else:
                sse(done)(ex)
        first = target = serve(handler)
    else:
        first = serve(status(code, "Moved", [("Location", target.url("/v2/responses"))]))
    payload = {"model": "m", "input": "é"}
    deltas = list(v.stream_raw(first.url(), HEADERS, payload))
    assert deltas[0] == {"content": "ok"}
    ex = target.finished(1 if same_origin else 0)
    assert (ex.method, ex.path) == (method, "/v2/responses")
    received = {k.lower(): val for k, val in ex.headers}
    assert received["x-trace"] == "t"
    assert (set(received) & CREDENTIALS) == (CREDENTIALS if same_origin else set())
    if method == "POST":
        assert ex.body == first.finished().body == json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode()
        assert received["content-type"] == "application/json"
    else:
        assert ex.body == b""
