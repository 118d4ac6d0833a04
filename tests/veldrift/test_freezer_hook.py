"""The freezer hook of routes.veldrift names every module the adapter imports at run time."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from freezer_hooks import assert_hook_complete, imports_of  # noqa: E402
from sse_server import event, replies, serve, sse, status  # noqa: E402,F401  (serve is a fixture)


def test_hook_names_every_run_time_import(serve, tmp_path):
    # one streaming turn through a 307 redirect, with diagnostics, after two retries (a Retry-After date,
    # then the back-off); a turn stopped from another thread; the non-streaming calls
    hi = event({"type": "response.output_text.delta", "delta": "hi"})
    stream = serve(replies(status(503, "Busy", [("Retry-After", "Thu, 01 Jan 1970 00:00:00 GMT")]), status(503, "Busy"),
                           sse(hi, event({"type": "response.completed", "response": {"status": "completed"}}))))
    moved = serve(status(307, "Temporary Redirect", [("Location", stream.url())]))
    blocked = serve(sse(hi, then=lambda ex: ex.wait_client_close()))
    imported = imports_of("""
        import routes.veldrift as vd
        payload = vd.build_payload([{"role": "user", "content": "hello"}], {"model": "m"},
                                   [{"type": "function", "function": {"name": "f", "parameters": {}}}],
                                   "auto", True)
        diagnostics = {"turn": 1}
        deltas = list(vd.stream_raw(%r, {"Content-Type": "application/json"}, payload, diagnostics, retries=2))
        assert deltas[0] == {"content": "hi"} and "timestamp" in diagnostics, (deltas, diagnostics)
        assert [r["status"] for r in diagnostics["retries"]] == [503, 503], diagnostics
        import _thread
        stopped = vd.stream_raw(%r, {}, payload, diagnostics)
        main = _thread.get_ident()

        def stop():
            while not sys._current_frames()[main].f_code.co_filename.endswith("socket.py"):
                _thread.allocate_lock().acquire(True, 0.01)
            stopped.close()

        assert next(stopped) == {"content": "hi"}
        _thread.start_new_thread(stop, ())
        assert list(stopped) == [] and diagnostics["stopped"] is True
        # called by urllib above; once more from here, where the recorder sees whose imports they are
        request = vd.urllib.request.Request(%r, data=b"{}", method="POST")
        vd._PostRedirectHandlerLocal().redirect_request(request, None, 307, "Moved", {}, %r)
        vd.normalize_response({"output": [{"type": "message", "content": [{"type": "output_text", "text": "x"}]}],
                               "status": "completed"})
    """ % (moved.url(), blocked.url(), moved.url(), stream.url()), tmp_path)
    assert stream.requests[0].method == "POST"
    assert {"json", "urllib.request", "urllib.parse", "socket", "threading", "random", "email.utils"} <= set(imported)
    assert_hook_complete("routes.veldrift", imported)
