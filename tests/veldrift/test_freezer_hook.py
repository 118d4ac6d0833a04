"""The freezer hook of routes.veldrift names every module the adapter imports at run time."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from freezer_hooks import assert_hook_complete, imports_of  # noqa: E402
from sse_server import event, serve, sse, status  # noqa: E402,F401  (serve is a fixture)


def test_hook_names_every_run_time_import(serve, tmp_path):
    # one streaming turn through a 307 redirect, with diagnostics, plus the non-streaming calls
    stream = serve(sse(event({"type": "response.output_text.delta", "delta": "hi"}),
                       event({"type": "response.completed", "response": {"status": "completed"}})))
    moved = serve(status(307, "Temporary Redirect", [("Location", stream.url())]))
    imported = imports_of("""
        import routes.veldrift as vd
        payload = vd.build_payload([{"role": "user", "content": "hello"}], {"model": "m"},
                                   [{"type": "function", "function": {"name": "f", "parameters": {}}}],
                                   "auto", True)
        diagnostics = {"turn": 1}
        deltas = list(vd.stream_raw(%r, {"Content-Type": "application/json"}, payload, diagnostics))
        assert deltas[0] == {"content": "hi"} and "timestamp" in diagnostics, (deltas, diagnostics)
        # called by urllib above; once more from here, where the recorder sees whose imports they are
        request = vd.urllib.request.Request(%r, data=b"{}", method="POST")
        vd._PostRedirectHandlerLocal().redirect_request(request, None, 307, "Moved", {}, %r)
        vd.normalize_response({"output": [{"type": "message", "content": [{"type": "output_text", "text": "x"}]}],
                               "status": "completed"})
    """ % (moved.url(), moved.url(), stream.url()), tmp_path)
    assert stream.requests[0].method == "POST"
    assert {"json", "urllib.request", "urllib.parse"} <= set(imported)
    assert_hook_complete("routes.veldrift", imported)
