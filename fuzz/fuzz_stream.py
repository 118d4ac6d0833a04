"""stream_raw on fuzzed replies, through a local opener object (no socket).

An input is either a raw reply (first byte even: four control bytes, then the body as it arrives, which
is how the recorded streams are seeded) or a structured one (first byte odd: events built from the
dictionary of real event types with fuzzed JSON values, written with fuzzed SSE framing). Either way
the body is cut into reads of fuzzed sizes, the Content-Type is fuzzed, and the debug_logger is None,
an empty or a filled dict, one that raises, or one that re-enters the generator.

Checks: the deltas the consumer sees are exactly those of the event-dispatch rules (`expected_deltas`
below, from the docstring, README and CHANGELOG), keys and key order included (ALLOWED_EXTRA_KEYS lets
keys of work in progress through until their rules are rendered); a reply that breaks the documented types (a data line that is
not an object, an "item" that is not a mapping...) may raise an Exception, never SystemError, and what
came before it must still be a prefix of the expected deltas; the request carries the compact JSON body
by POST; the response is left through __exit__ exactly once; the diagnostics match; reference counts of
the arguments come back; repeats keep no memory. Optional: a Stop from another thread (STOP_FROM_THREAD).
"""
import email.message
import json
import os
import sys
import threading

from common import PropertyFailure, calling, check, leaves, main, no_growth, refcounts, same
import rules

from routes import veldrift  # noqa: E402  (the staged module of the fuzzing build)

EVENT_TYPES = [
    "response.output_text.delta", "response.reasoning_text.delta", "response.reasoning_summary_text.delta",
    "response.refusal.delta", "response.output_item.added", "response.function_call_arguments.delta",
    "response.function_call_arguments.done", "response.output_item.done", "response.completed",
    "response.failed", "response.incomplete", "error", "response.created", "response.in_progress",
    "response.content_part.added", "response.output_text.done", "", "response.output_text.delta ",
]
ITEM_IDS = ["fc_1", "fc_2", "fc_3", "msg_1"]
CALL_IDS = ["call_a", "call_b", ""]
NAMES = ["read_file", "write_file", ""]
CONTENT_TYPES = [None, "text/event-stream", "text/event-stream; charset=utf-8", " TEXT/Event-Stream ",
                 "application/json", "text/html; charset=utf-8", "", "text/event-streams", "text/plain"]
# Keys that work in progress adds to deltas: allowed beside the documented ones until their rules are
# rendered here.
ALLOWED_EXTRA_KEYS = set()
USAGE_KEYS = ["prompt_tokens", "completion_tokens", "total_tokens", "prompt_tokens_details", "completion_tokens_details"]


# ---- the rules: body -> events -> deltas ---------------------------------------------------------------

class Unmodelled(Exception):
    """The reply leaves the documented types here: from this event on, anything but SystemError may happen."""


def parse_body(body):
    """SSE framing: ([(event-line name, data, data text), ...], ended at [DONE])."""
    events, cur = [], None
    while b"\n" in body:
        raw, body = body.split(b"\n", 1)
        try:
            line = raw.decode("utf-8").strip()
        except UnicodeDecodeError:
            continue
        if not line:
            cur = None
        elif line.startswith("event:"):
            cur = line[6:].strip()
        elif line.startswith("data:"):
            text = line[5:].lstrip()
            if text == "[DONE]":
                return events, True
            try:
                data = json.loads(text)
            except ValueError:
                continue
            except RecursionError:
                events.append((cur, Unmodelled, text))
                return events, False
            events.append((cur, data, text))
    return events, False


def _get(d, key):
    v = d.get(key, "")
    return v if v else ""


def _text(v):
    if not isinstance(v, str):
        raise Unmodelled
    return v


def expected_deltas(events, done, content_type):
    """(deltas, complete, diagnostics): the deltas the rules give for the parsed events; complete is
    False when an event leaves the documented types (the deltas are then only the prefix before it)."""
    out, calls = [], {}
    summary = None  # (output_index, summary_index) of the last summary piece
    texts = []

    def tool(rec, item_id, name, args, id_=None):
        out.append({"tool_calls": [{"index": rec["index"], "id": id_ if id_ is not None else (rec["call_id"] or item_id),
                                    "function": {"name": name, "arguments": args}}]})

    def new_call(item_id, name, call_id, yielded):
        rec = {"index": len(calls), "name": name, "call_id": call_id, "yielded": yielded}
        calls[item_id] = rec
        return rec

    def catch_up(rec, item_id, final):
        y = rec["yielded"]
        if isinstance(final, str) and isinstance(y, str) and len(final) > len(y) and final.startswith(y):
            tool(rec, item_id, "", final[len(y):])
            rec["yielded"] = final

    def tail():  # the diagnostics written at every ending
        return {"raw_sse_count": min(10, len(texts)), "raw_sse_tail": texts[-5:]}

    try:
        for cur, data, text in events:
            if data is Unmodelled or not isinstance(data, dict):
                raise Unmodelled
            texts.append(text[:500])
            etype = data.get("type", "")
            if not etype:
                etype = cur or ""
            if not isinstance(etype, str):
                continue
            if etype in ("response.output_text.delta", "response.refusal.delta", "response.reasoning_text.delta"):
                piece = data.get("delta", "")
                if piece:
                    out.append({"reasoning_content" if "reasoning" in etype else "content": piece})
                    if etype == "response.refusal.delta":
                        out[-1]["_refusal"] = True
            elif etype == "response.reasoning_summary_text.delta":
                piece = data.get("delta", "")
                if piece:
                    pair = (data.get("output_index"), data.get("summary_index"))
                    if summary is not None and summary != pair and isinstance(piece, str):
                        piece = "\n\n" + piece
                    summary = pair
                    out.append({"reasoning_content": piece, "_reasoning_kind": "summary"})
            elif etype in ("response.output_item.added", "response.output_item.done"):
                item = data.get("item", {}) or {}
                if not isinstance(item, dict):
                    raise Unmodelled
                if item.get("type") != "function_call":
                    continue
                item_id = _text(_get(item, "id"))
                if not item_id:
                    continue
                name, call_id = _text(_get(item, "name")), _text(_get(item, "call_id"))
                rec = calls.get(item_id)
                if etype.endswith("added"):
                    if rec is None:
                        rec = new_call(item_id, name, call_id, "")
                        tool(rec, item_id, name, "")
                    continue
                args = _text(_get(item, "arguments"))
                if rec is None:
                    rec = new_call(item_id, name, call_id, args)
                    tool(rec, item_id, name, args, call_id or item_id)
                    continue
                if call_id and not rec["call_id"]:
                    rec["call_id"] = call_id
                if name != rec["name"] or (call_id and call_id != rec["call_id"]):
                    if name:
                        rec["name"] = name
                    tool(rec, item_id, name, "", call_id or rec["call_id"] or item_id)
                catch_up(rec, item_id, args)
            elif etype == "response.function_call_arguments.delta":
                item_id, piece = _get(data, "item_id"), _get(data, "delta")
                if not item_id or not piece:
                    continue
                item_id, piece = _text(item_id), _text(piece)
                rec = calls.get(item_id)
                if rec is None:
                    rec = new_call(item_id, "", "", "")
                    tool(rec, item_id, "", "", item_id)
                rec["yielded"] += piece
                tool(rec, item_id, "", piece)
            elif etype == "response.function_call_arguments.done":
                item_id = _get(data, "item_id")
                if not item_id:
                    continue
                rec = calls.get(_text(item_id))
                final = _get(data, "arguments")
                if rec is not None and final:
                    catch_up(rec, item_id, final)
            elif etype == "response.completed":
                response = data.get("response", {}) or {}
                if not isinstance(response, dict) or not isinstance(response.get("usage", {}) or {}, dict):
                    raise Unmodelled
                try:
                    usage = rules.usage_of(response)
                except TypeError:
                    raise Unmodelled from None
                out.append({"_finish_reason": "tool_calls" if calls else "stop", "_usage": usage})
                return out, True, {"usage": usage, **tail()}
            elif etype in ("response.failed", "response.incomplete", "error"):
                response = data.get("response", {}) or {}
                if not isinstance(response, dict) or not isinstance(response.get("usage", {}) or {}, dict):
                    raise Unmodelled
                try:
                    error, usage, code = rules.failure(etype, data)
                except (TypeError, AttributeError):
                    raise Unmodelled from None
                out.append({"_finish_reason": "error", "_usage": usage, "_error": error, "_error_code": code})
                return out, True, tail()
    except Unmodelled:
        return out, False, {}
    diag = tail()
    if not done:
        error, code = rules.cut_off(content_type)
        out.append({"_finish_reason": "error", "_usage": rules.usage_of({}), "_error": error, "_error_code": code})
    return out, True, diag


# ---- documented shapes, compared on documented keys -----------------------------------------------------

def documented(delta):
    """The delta with the keys of its documented shape, in their order; keys in ALLOWED_EXTRA_KEYS are
    dropped, any other key fails."""
    check(type(delta) is dict, "a delta is a dict", delta)
    keys = [k for k in delta if k not in ALLOWED_EXTRA_KEYS]
    if "tool_calls" in delta:
        check(keys == ["tool_calls"], "tool-call delta keys", delta)
        calls = delta["tool_calls"]
        check(type(calls) is list and len(calls) == 1 and type(calls[0]) is dict, "tool_calls holds one entry", delta)
        entry = calls[0]
        check(list(entry) == ["index", "id", "function"] and type(entry["index"]) is int, "tool-call entry keys", delta)
        check(list(entry["function"]) == ["name", "arguments"], "tool-call function keys", delta)
    elif "_finish_reason" in delta:
        want = ["_finish_reason", "_usage", "_error", "_error_code"] if delta["_finish_reason"] == "error" \
            else ["_finish_reason", "_usage"]
        check(keys == want, "finish/failure delta keys", delta)
        usage = delta["_usage"]
        check(type(usage) is dict and list(usage)[:3] == USAGE_KEYS[:3] and
              [k for k in USAGE_KEYS if k in usage] == list(usage), "usage keys", delta)
    else:
        check(keys in (["content"], ["content", "_refusal"], ["reasoning_content"],
                       ["reasoning_content", "_reasoning_kind"]), "text / reasoning delta keys", delta)
    return {k: delta[k] for k in keys}


# ---- the local opener --------------------------------------------------------------------------------------

class Response:
    def __init__(self, body, sizes, content_type, with_read1):
        self.body, self.sizes, self.pos, self.reads, self.exits = body, sizes, 0, 0, 0
        self.headers = email.message.Message()
        if content_type is not None:
            self.headers["Content-Type"] = content_type
        if with_read1:
            self.read1 = self.read
        self.stop_gate = None  # threading.Event: the Stop piece holds a read here

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exits += 1
        if self.stop_gate:
            self.stop_gate.set()
            self.stop_reached.set()  # a stream that ended before the read chosen for the Stop
        return False

    def close(self):
        if self.stop_gate:
            self.stop_gate.set()

    def read(self, n=-1):
        if self.stop_gate is not None and self.reads == self.stop_at:
            self.reads += 1
            self.stop_reached.set()
            self.stop_gate.wait(10)
            return b""
        size = self.sizes[self.reads % len(self.sizes)]
        self.reads += 1
        if n is not None and n >= 0:
            size = min(size, n)
        chunk = self.body[self.pos:self.pos + size]
        self.pos += len(chunk)
        return chunk


class Opener:
    def __init__(self, response):
        self.response, self.requests = response, []

    def open(self, request, timeout=None):
        self.requests.append((request.full_url, request.get_method(), request.data, timeout))
        return self.response


class LoggerError(Exception):
    pass


class RaisingLogger(dict):
    def __init__(self, fail_at):
        super().__init__(turn=1)
        self.fail_at, self.n = fail_at, 0

    def __setitem__(self, key, value):
        self.n += 1
        if self.n == self.fail_at:
            raise LoggerError(key)
        super().__setitem__(key, value)


class ReenteringLogger(dict):
    gen = None

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        if self.gen is not None:
            for op in (lambda: next(self.gen), lambda: self.gen.send(None)):
                try:
                    op()
                except ValueError:
                    pass  # "generator already executing"


# ---- one input -----------------------------------------------------------------------------------------------

def json_value(fdp, depth=0):
    k = fdp.ConsumeIntInRange(0, 9 if depth < 3 else 6)
    if k == 0:
        return None
    if k == 1:
        return fdp.ConsumeBool()
    if k == 2:
        return fdp.ConsumeIntInRange(-2**40, 2**40)
    if k == 3:
        return fdp.PickValueInList([0.5, -0.0, 1e308, float("nan"), float("inf")])
    if k in (4, 5, 6):
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 12))
    if k == 7:
        return [json_value(fdp, depth + 1) for _ in range(fdp.ConsumeIntInRange(0, 3))]
    return {fdp.PickValueInList(["type", "message", "delta", "id", "x"]): json_value(fdp, depth + 1)
            for _ in range(fdp.ConsumeIntInRange(0, 3))}


def field(fdp, pool):
    """Mostly a documented value from a small pool (so ids meet), sometimes missing or any JSON value."""
    k = fdp.ConsumeIntInRange(0, 15)
    if k < 10:
        return fdp.PickValueInList(pool)
    if k < 12:
        return fdp.ConsumeUnicode(fdp.ConsumeIntInRange(0, 8))
    if k < 14:
        return Missing
    return json_value(fdp)


Missing = object()


def put(d, key, v):
    if v is not Missing:
        d[key] = v


def event_data(fdp, etype):
    d = {}
    put(d, "type", etype if fdp.ConsumeIntInRange(0, 7) else Missing)
    pieces = ["", "He", "llo", "{\"p", "ath\": 1}", "é€😀", " "]
    if etype.endswith(".delta"):
        put(d, "delta", field(fdp, pieces))
        put(d, "item_id", field(fdp, ITEM_IDS))
        put(d, "output_index", field(fdp, [0, 1]))
        put(d, "summary_index", field(fdp, [0, 1]))
    elif etype.startswith("response.output_item") or fdp.ConsumeIntInRange(0, 9) == 0:
        item = {}
        put(item, "type", field(fdp, ["function_call", "message", "reasoning"]))
        put(item, "id", field(fdp, ITEM_IDS))
        put(item, "call_id", field(fdp, CALL_IDS))
        put(item, "name", field(fdp, NAMES))
        put(item, "arguments", field(fdp, ["", "{\"p", "{\"path\": 1}", "{}"]))
        put(d, "item", item if fdp.ConsumeIntInRange(0, 9) else json_value(fdp))
    elif etype.endswith("arguments.done"):
        put(d, "item_id", field(fdp, ITEM_IDS))
        put(d, "arguments", field(fdp, ["", "{\"p", "{\"path\": 1}"]))
    elif etype in ("response.completed", "response.failed", "response.incomplete", "error"):
        usage = {}
        for key in ("input_tokens", "output_tokens", "total_tokens", "prompt_tokens", "completion_tokens"):
            put(usage, key, field(fdp, [0, 3, 12, Missing]))
        response = {"usage": usage if fdp.ConsumeIntInRange(0, 7) else json_value(fdp)}
        put(response, "error", field(fdp, [{"message": "quota exceeded"}, "boom", {}, None]))
        put(response, "incomplete_details", field(fdp, [{"reason": "max_output_tokens"}, "", None]))
        put(d, "response", response if fdp.ConsumeIntInRange(0, 7) else json_value(fdp))
        put(d, "error", field(fdp, [{"message": "bad request"}, "boom", {}, None]))
        put(d, "message", field(fdp, ["rate limited", ""]))
    else:
        put(d, "x", json_value(fdp))
    return d if fdp.ConsumeIntInRange(0, 31) else json_value(fdp)


def structured_body(fdp):
    out = []
    nl = b"\r\n" if fdp.ConsumeIntInRange(0, 3) == 0 else b"\n"
    for _ in range(fdp.ConsumeIntInRange(0, 24)):
        etype = fdp.PickValueInList(EVENT_TYPES)
        data = event_data(fdp, etype)
        style = fdp.ConsumeIntInRange(0, 15)
        if style == 0:
            out.append(b": keep-alive" + nl)
        if style <= 4:
            out.append(b"event: " + etype.encode() + nl)
        text = json.dumps(data, ensure_ascii=bool(style & 1), separators=(",", ":") if style & 2 else None)
        out.append((b"data:" if style & 4 else b"data: ") + text.encode("utf-8", "surrogatepass") + nl)
        if style == 15:
            out.append(b"data: [DONE]" + nl)
        elif style == 14:
            out.append(b"\xff\xfe garbage" + nl)
        if style != 13:
            out.append(nl)
    if fdp.ConsumeIntInRange(0, 7) == 0:
        out.append(b"data: [DONE]" + nl)
    body = b"".join(out)
    if body and fdp.ConsumeIntInRange(0, 7) == 0:
        body = body.rstrip(b"\r\n")  # a last line without its line feed is not read
    return body


def consume(gen, limit=100000):
    """(deltas, exception or None); the exception keeps no cycle through this frame."""
    deltas = []
    try:
        for d in gen:
            deltas.append(d)
            check(len(deltas) < limit, "the stream does not end")
    except PropertyFailure:
        raise
    except Exception as e:  # noqa: BLE001 - examined by the caller
        return deltas, e
    return deltas, None


def run_case(data):
    import atheris

    if not data:
        return
    if data[0] % 2 == 0:  # raw reply: four control bytes, then the body
        ctl = data[1:5].ljust(4, b"\0")
        body = data[5:]
        content_type = CONTENT_TYPES[ctl[0] % len(CONTENT_TYPES)]
        logger_kind, with_read1 = ctl[1] % 5, bool(ctl[1] & 8)
        sizes = [1 + (ctl[2] * (i + 7) + ctl[3] * 31) % (64 if ctl[2] & 1 else 4096) for i in range(8)]
        fail_at, stop_at = 1 + ctl[3] % 8, ctl[2] % 6
    else:
        fdp = atheris.FuzzedDataProvider(data[1:])
        content_type = fdp.PickValueInList(CONTENT_TYPES)
        if fdp.ConsumeIntInRange(0, 15) == 0:
            content_type = fdp.ConsumeBytes(12).decode("latin-1")  # http.client's reading of a header
        logger_kind, with_read1 = fdp.ConsumeIntInRange(0, 4), fdp.ConsumeBool()
        sizes = [fdp.ConsumeIntInRange(1, 4200) for _ in range(fdp.ConsumeIntInRange(1, 6))]
        fail_at, stop_at = fdp.ConsumeIntInRange(1, 8), fdp.ConsumeIntInRange(0, 5)
        body = structured_body(fdp)
    case = (body, sizes, content_type, logger_kind, with_read1, fail_at)
    if check_stream(*case):
        # A library cache may keep the URL once (urllib's parsers); a leak keeps it at every call.
        changed = check_stream(*case)
        check(not changed, "stream_raw: reference counts of the arguments changed", changed)
    if STOP_FROM_THREAD and logger_kind < 3:
        check_stop(body, sizes, content_type, stop_at)
    # The standard library's caches that a stream fills (tens of KB over a thousand streams) make this
    # slow and noisy: off unless QUORVANE_FUZZ_GROWTH_EVERY asks for it; the URL's reference count
    # above catches a reference kept per stream.
    no_growth(lambda: check_stream(*case), "stream_raw", every=0)


def check_stream(body, sizes, content_type, logger_kind, with_read1, fail_at):
    response = Response(body, sizes, content_type, with_read1)
    opener = Opener(response)
    url = "http://127.0.0.1:9/v1/responses"
    headers = {"Authorization": "Bearer k"}
    payload = {"model": "m", "input": [{"role": "user", "content": "hé"}], "stream": True}
    logger = [None, {}, {"turn": 7}, RaisingLogger(fail_at), ReenteringLogger(turn=1)][logger_kind]
    args = [url, headers, payload] + ([logger] if logger_kind else [])
    watched = leaves(headers) + ([logger] if logger is not None else [])
    if not logger:
        watched += [url, payload]
    before = refcounts(watched)

    saved = veldrift._urllib_opener_local
    veldrift._urllib_opener_local = opener
    try:
        gen = veldrift.stream_raw(*args)
        if isinstance(logger, ReenteringLogger):
            logger.gen = gen
        deltas, exc = consume(gen)
        if isinstance(logger, ReenteringLogger):
            logger.gen = None
        del gen
    finally:
        veldrift._urllib_opener_local = saved

    events, done = parse_body(body)
    want, complete, diag = expected_deltas(events, done, content_type)
    got = [documented(d) for d in deltas]
    check(len(opener.requests) == 1, "one request per stream", opener.requests)
    sent = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    check(opener.requests[0][1:] == ("POST", sent, 300), "the request: POST, compact body, 300 s", opener.requests[0])
    check(response.exits == 1, f"the response is left through __exit__ once ({response.exits})")
    disturbed = isinstance(logger, (RaisingLogger, ReenteringLogger))
    if complete and not disturbed:
        check(exc is None, "a reply of the documented types raises nothing", exc, body[:300])
        check(same(got, want), "deltas differ from the event rules", body[:2000], got[:30], want[:30])
        if isinstance(logger, dict):
            filled = logger_kind == 2  # only a non-empty dict receives the request diagnostics
            first = {"body": sent, "payload": payload, "size": len(sent), "url": url} if filled else {}
            for k, v in first.items():
                check(logger.get(k) == v, f"diagnostics {k!r}", logger.get(k))
            check(filled or not set(logger) & {"body", "payload", "size", "url", "timestamp"},
                  "an empty dict receives no request diagnostics", logger)
            if filled:
                check(logger.get("payload") is payload and type(logger.get("timestamp")) is float, "payload/timestamp")
            for k, v in diag.items():
                check(same(logger.get(k), v), f"diagnostics {k!r}", logger.get(k), v)
            if "usage" in diag and deltas:
                check(logger["usage"] is deltas[-1]["_usage"], "diagnostics 'usage' is the finish delta's usage")
    else:
        # A logger that raises or re-enters may end the stream early; an unmodelled event may raise or
        # go on: what both sides have must agree, and nothing before an unmodelled event may be missing.
        n = min(len(got), len(want))
        check(same(got[:n], want[:n]), "deltas differ from the event rules", body[:2000], got[:30], want[:30])
        if not disturbed:
            check(len(got) >= len(want), "deltas before an unmodelled event are missing", body[:2000], got, want)
        if disturbed and complete:
            check(len(got) <= len(want), "deltas beyond the event rules", body[:2000], got, want)
    for i, d in enumerate(got):
        if "_finish_reason" in d:
            check(i == len(got) - 1, "nothing after the finish or failure delta", got)
    del deltas, got, want, response, opener, exc
    return [o for o, b, a in zip(watched, before, refcounts(watched)) if a != b]


# ---- optional: Stop from another thread ---------------------------------------------------------------------

def check_stop(body, sizes, content_type, stop_at):
    """close() from another thread while the consumer waits in a read: close returns, the consumer's
    loop ends, the response is left once, and what was yielded is a prefix of the rules' deltas."""
    response = Response(body, sizes, content_type, True)
    response.stop_gate, response.stop_reached, response.stop_at = threading.Event(), threading.Event(), stop_at
    saved = veldrift._urllib_opener_local
    veldrift._urllib_opener_local = Opener(response)
    try:
        gen = veldrift.stream_raw("http://127.0.0.1:9/v1/responses", {}, {"model": "m"})
        result = {}
        t = threading.Thread(target=lambda: result.update(zip(("deltas", "exc"), consume(gen))), daemon=True)
        t.start()
        reached = response.stop_reached.wait(10)
        if reached:
            _, exc = calling(gen.close)
            check(exc is None, "close() from another thread", exc)
            # this response has no socket to wake: its read returns on its own, after the Stop, and the
            # stream must end there
            response.stop_gate.set()
        t.join(15)
        check(not t.is_alive(), "the consumer ends after close()")
    finally:
        veldrift._urllib_opener_local = saved
    check(response.exits == 1, "the response is left once after close()", response.exits)
    events, done = parse_body(body)
    want, _, _ = expected_deltas(events, done, content_type)
    got = [documented(d) for d in result.get("deltas", [])]
    check(same(got, want[:len(got)]) or not reached, "deltas before a Stop are a prefix of the rules' deltas", got, want)


def stop_supported():
    """Whether stream_raw accepts close() from another thread while it runs (QUORVANE_FUZZ_STOP=0/1 decides
    without asking)."""
    forced = os.environ.get("QUORVANE_FUZZ_STOP")
    if forced is not None:
        return forced == "1"
    response = Response(b"", [1], "text/event-stream", True)
    response.stop_gate, response.stop_reached, response.stop_at = threading.Event(), threading.Event(), 0
    saved = veldrift._urllib_opener_local
    veldrift._urllib_opener_local = Opener(response)
    try:
        gen = veldrift.stream_raw("http://127.0.0.1:9/", {}, {})
        t = threading.Thread(target=consume, args=(gen,), daemon=True)
        t.start()
        response.stop_reached.wait(5)
        _, exc = calling(gen.close)
        response.stop_gate.set()
        t.join(5)
    finally:
        veldrift._urllib_opener_local = saved
    return exc is None


STOP_FROM_THREAD = stop_supported()

if __name__ == "__main__":
    print(f"fuzz_stream: Stop from another thread {'on' if STOP_FROM_THREAD else 'off (not supported yet)'}",
          file=sys.stderr)
    main(run_case, "quorvane.dict")
