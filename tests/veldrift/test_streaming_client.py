import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import collections.abc
import gc
import json
import threading
import time
import types
import urllib.error
import urllib.request
import weakref

import pytest

import routes.veldrift as v
from sse_server import WAIT, event, serve, split_every, sse, status  # noqa: F401  (serve is a fixture)

HEADERS = {"Content-Type": "application/json", "Authorization": "Bearer sk-test"}
PAYLOAD = {"model": "m", "input": [{"role": "user", "content": "héllo"}], "stream": True}
ZERO = {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
STOP = {"_finish_reason": "stop", "_usage": ZERO}
TOOLS_END = {"_finish_reason": "tool_calls", "_usage": ZERO}
# the last delta of a body that ends without a closing event
CUT = {"_finish_reason": "error", "_usage": ZERO, "_error": "Responses API stream ended before response.completed",
       "_error_code": "stream_ended"}


def text(s):
    return {"type": "response.output_text.delta", "delta": s}


def content(s):
    return {"content": s}


def tc(index, id_, name, args):
    return {"tool_calls": [{"index": index, "id": id_, "function": {"name": name, "arguments": args}}]}


def added(item_id, call_id="", name=""):
    return {"type": "response.output_item.added",
            "item": {"type": "function_call", "id": item_id, "call_id": call_id, "name": name, "arguments": ""}}


def item_done(item_id, call_id="", name="", arguments=""):
    return {"type": "response.output_item.done",
            "item": {"type": "function_call", "id": item_id, "call_id": call_id, "name": name, "arguments": arguments}}


def args_delta(item_id, piece):
    return {"type": "response.function_call_arguments.delta", "item_id": item_id, "delta": piece}


def args_done(item_id, arguments):
    return {"type": "response.function_call_arguments.done", "item_id": item_id, "arguments": arguments}


def completed(usage=None):
    return {"type": "response.completed", "response": {"status": "completed", "usage": usage}}


def failure(error, code="", usage=ZERO):
    return {"_finish_reason": "error", "_usage": usage, "_error": error, "_error_code": code}


def body(*events):
    return b"".join(e if isinstance(e, bytes) else event(e) for e in events)


def run(serve, *chunks, debug_logger=None, payload=PAYLOAD):
    server = serve(sse(*chunks))
    return list(v.stream_raw(server.url(), HEADERS, payload, debug_logger)), server


UNICODE = "héllo wörld ✓ 😀"

# (body chunks, expected deltas). Chunks are separate HTTP chunks, so the client reads them apart.
FRAMING = {
    "split inside characters and lines": (
        split_every(body(text(UNICODE), text("!")), 3), [content(UNICODE), content("!"), CUT]),
    "crlf line ends": (
        [body(text("a"), text("b")).replace(b"\n", b"\r\n")], [content("a"), content("b"), CUT]),
    "bare cr does not end a line": (
        [event(text("lost")).rstrip(b"\n") + b"\r" + event(text("also lost")), event(text("kept"))],
        [content("kept"), CUT]),
    "done marker": ([body(text("a")), b"data: [DONE]\n\n", body(text("after"))], [content("a")]),
    "done marker without space": ([b"data:[DONE]\n", body(text("after"))], []),
    "done marker with spaces around": ([b"  data: [DONE]  \r\n", body(text("after"))], []),
    "done marker behind a no-break space": ([b"data:\xc2\xa0[DONE]\n", body(text("after"))], []),
    "last line without line feed is lost": (
        [body(text("a")), json.dumps(completed({"input_tokens": 1})).encode().join([b"data: ", b""])],
        [content("a"), CUT]),
    "event line as fallback type, reset by blank line": (
        [b'event: response.output_text.delta\ndata: {"delta": "x"}\n\ndata: {"delta": "y"}\n\n',
         b'event: response.output_text.delta\ndata: {"type": "response.reasoning_text.delta", "delta": "r"}\n\n'],
        [content("x"), {"reasoning_content": "r"}, CUT]),
    "comments, other fields, bad json and bad utf-8 are skipped": (
        [b": keep-alive\nid: 7\nretry: 100\ndata: {oops\n\ndata: \xff\xfe\n\ndata:\n\n", body(text("ok"))],
        [content("ok"), CUT]),
    "whitespace beyond ascii is stripped, bad bytes at either end skip the line": (
        [b"\xc2\xa0data: " + json.dumps(text("a")).encode() + b"\x1c\n",
         b"data:\xe2\x80\x83" + json.dumps(text("b")).encode() + b"\xc2\x85\n",
         "event:\u3000response.output_text.delta\u00a0\ndata: {\"delta\": \"c\"}\n\n".encode(),
         b"\xffdata: " + json.dumps(text("lost")).encode() + b"\n",
         b"data: " + json.dumps(text("lost")).encode() + b" \xff\n",
         b"data: [DONE]\xff\n", body(text("d"))],
        [content("a"), content("b"), content("c"), content("d"), CUT]),
    "empty deltas yield nothing": (
        [body(text(""), {"type": "response.reasoning_text.delta", "delta": ""}, text("t"))], [content("t"), CUT]),
    "unknown events are ignored": (
        [body({"type": "response.created", "response": {}}, {"type": "response.audio.transcript.delta",
                                                              "delta": "spoken"}, text("t"))],
        [content("t"), CUT]),
}


@pytest.mark.parametrize("chunks, expected", FRAMING.values(), ids=FRAMING.keys())
def test_sse_framing(serve, chunks, expected):
    deltas, server = run(serve, *chunks)
    assert deltas == expected
    assert [list(d) for d in deltas] == [list(d) for d in expected]


def not_sse(content_type):
    return {"_finish_reason": "error", "_usage": ZERO,
            "_error": f"Responses API reply is not an event stream (Content-Type: {content_type})",
            "_error_code": "not_event_stream"}


def reply(content_type, data, chunked=True):
    """A handler answering 200 with `data` under the given Content-Type (None: no such header)."""
    def handler(ex):
        headers = (("Content-Type", content_type),) if content_type is not None else ()
        if not chunked:
            headers += (("Content-Length", str(len(data))),)
        ex.send_head(headers=headers, chunked=chunked)
        if chunked:
            ex.chunk(data)
            ex.end()
        else:
            ex.conn.sendall(data)
    return handler


JSON_REPLY = json.dumps({"id": "resp_1", "object": "response", "status": "completed",
                         "output": [{"type": "message", "role": "assistant",
                                     "content": [{"type": "output_text", "text": "hi"}]}]}, indent=2).encode()
HTML_PAGE = b"<!DOCTYPE html>\n<html><body>\n<h1>502 Bad Gateway</h1>\ndata: not an event\n</body></html>\n"

# (Content-Type, body, chunked, expected deltas): a reply that ends without a closing event is a failed turn.
CUT_OFF = {
    "cut after a text delta": ("text/event-stream", body(text("a")), True, [content("a"), CUT]),
    "cut inside a call's arguments": (
        "text/event-stream",
        body(added("fc_1", "call_1", "read"), args_delta("fc_1", '{"pa')) + event(args_delta("fc_1", 'th"'))[:-3],
        True, [tc(0, "call_1", "read", ""), tc(0, "call_1", "", '{"pa'), CUT]),
    "a json reply": ("application/json", JSON_REPLY, False, [not_sse("application/json")]),
    "an html page": ("text/html; charset=utf-8", HTML_PAGE, False, [not_sse("text/html; charset=utf-8")]),
    "an event stream with a charset parameter, cut short": (
        "Text/Event-Stream ; charset=utf-8", body(text("a")), True, [content("a"), CUT]),
    "no content type": (None, body(text("a")), True, [content("a"), CUT]),
    "done marker in an event stream": ("text/event-stream", body(text("a")) + b"data: [DONE]\n\n", True, [content("a")]),
    "done marker in a reply of another type": ("application/json", b"data: [DONE]\n", False, []),
    "completed in a reply of another type": ("text/plain", body(text("a"), completed()), True, [content("a"), STOP]),
}


@pytest.mark.parametrize("content_type, data, chunked, expected", CUT_OFF.values(), ids=CUT_OFF.keys())
def test_reply_cut_off_is_a_failure(serve, content_type, data, chunked, expected):
    server = serve(reply(content_type, data, chunked))
    log = {}
    deltas = list(v.stream_raw(server.url(), HEADERS, PAYLOAD, log))
    assert deltas == expected
    assert [list(d) for d in deltas] == [list(d) for d in expected]
    assert list(log)[-2:] == ["raw_sse_count", "raw_sse_tail"]  # whatever the ending


# One body of LF and CR LF lines, a line that begins outside ASCII and one of 20,000 bytes; cut into reads in
# ways that put line ends where the search for them has to carry over from one read to the next.
LONG = "é" * 9_000 + "x" * 2_000
READS_BODY = (event(text("a"), "response.output_text.delta").replace(b"\n", b"\r\n")
              + b"\xc2\xa0data: " + json.dumps(text("b")).encode() + b"\n\n"
              + body(added("fc_1", "call_1", "f"), args_delta("fc_1", '{"p"'), text(LONG))
              + event(args_delta("fc_1", ":1}")).replace(b"\n", b"\r\n")
              + body(completed({"input_tokens": 3, "output_tokens": 4})))
READS_EXPECTED = [content("a"), content("b"), tc(0, "call_1", "f", ""), tc(0, "call_1", "", '{"p"'), content(LONG),
                  tc(0, "call_1", "", ":1}"),
                  {"_finish_reason": "tool_calls", "_usage": {"prompt_tokens": 3, "completion_tokens": 4,
                                                              "total_tokens": 7}}]


def cut_at(data, positions):
    """`data` cut before each of the positions."""
    edges = [0, *sorted(set(p for p in positions if 0 < p < len(data))), len(data)]
    return [data[a:b] for a, b in zip(edges, edges[1:])]


def line_ends(data, byte=b"\n"):
    return [i for i in range(len(data)) if data[i:i + 1] == byte]


READ_CUTS = {
    # each read but the first begins with the line feed of a line whose text came in the read before,
    # behind a whole line already handed on
    "line end in the first byte of a read": lambda d: cut_at(d, line_ends(d)),
    "line end in the last byte of a read": lambda d: cut_at(d, [i + 1 for i in line_ends(d)]),
    "cr lf split across reads": lambda d: cut_at(d, line_ends(d, b"\r") + [i + 1 for i in line_ends(d, b"\r")]),
    "line end alone in a read": lambda d: cut_at(d, line_ends(d) + [i + 1 for i in line_ends(d)]),
    "one read per byte": lambda d: split_every(d, 1),
    "lines spanning many full reads": lambda d: [d],  # one HTTP chunk: the client reads it 4096 bytes at a time
    "reads of 4095 bytes": lambda d: split_every(d, 4095),
    "line ends and the middles of lines": lambda d: cut_at(d, line_ends(d) + [i - 7 for i in line_ends(d)]),
}


@pytest.mark.parametrize("cut", READ_CUTS.values(), ids=READ_CUTS.keys())
def test_line_ends_at_read_boundaries(serve, cut):
    deltas, _ = run(serve, *cut(READS_BODY))
    assert deltas == READS_EXPECTED


# (events, expected deltas) for function calls, finish reasons, usage and failures.
DISPATCH = {
    "ordinary call": (
        [added("fc_1", "call_1", "read"), args_delta("fc_1", '{"p"'), args_delta("fc_1", ':1}'),
         args_done("fc_1", '{"p":1}'), item_done("fc_1", "call_1", "read", '{"p":1}'),
         completed({"input_tokens": 12, "output_tokens": 5})],
        [tc(0, "call_1", "read", ""), tc(0, "call_1", "", '{"p"'), tc(0, "call_1", "", ":1}"),
         {"_finish_reason": "tool_calls",
          "_usage": {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}}]),
    "arguments for an unannounced call give two deltas": (
        [args_delta("fc_9", "{}")], [tc(0, "fc_9", "", ""), tc(0, "fc_9", "", "{}"), CUT]),
    "a call seen only in an argument delta finishes with tool_calls": (
        [args_delta("fc_9", "{}"), completed()], [tc(0, "fc_9", "", ""), tc(0, "fc_9", "", "{}"), TOOLS_END]),
    "indexes in order of first sight, repeats ignored": (
        [args_delta("a", "1"), item_done("b", "call_b", "g", '{"b":2}'), added("c", "call_c", "h"),
         added("c", "other", "x"), args_delta("c", "3")],
        [tc(0, "a", "", ""), tc(0, "a", "", "1"), tc(1, "call_b", "g", '{"b":2}'), tc(2, "call_c", "h", ""),
         tc(2, "call_c", "", "3"), CUT]),
    "done stores a late call id silently": (
        [added("fc_1", "", "f"), item_done("fc_1", "call_late", "f"), args_delta("fc_1", "x")],
        [tc(0, "fc_1", "f", ""), tc(0, "call_late", "", "x"), CUT]),
    "done with another name announces it": (
        [added("fc_1", "call_1", "old"), item_done("fc_1", "call_1", "new")],
        [tc(0, "call_1", "old", ""), tc(0, "call_1", "new", ""), CUT]),
    "arguments only in function_call_arguments.done": (
        [added("fc_1", "call_1", "f"), args_done("fc_1", '{"x":1}'), item_done("fc_1", "call_1", "f", '{"x":1}')],
        [tc(0, "call_1", "f", ""), tc(0, "call_1", "", '{"x":1}'), CUT]),
    "arguments only in output_item.done, name change first": (
        [added("fc_1", "", "f"), item_done("fc_1", "call_1", "g", '{"x":1}')],
        [tc(0, "fc_1", "f", ""), tc(0, "call_1", "g", ""), tc(0, "call_1", "", '{"x":1}'), CUT]),
    "missing tail of streamed arguments": (
        [added("fc_1", "call_1", "f"), args_delta("fc_1", '{"x"'), args_done("fc_1", '{"x":1}')],
        [tc(0, "call_1", "f", ""), tc(0, "call_1", "", '{"x"'), tc(0, "call_1", "", ":1}"), CUT]),
    "final text that does not extend what was sent": (
        [added("fc_1", "call_1", "f"), args_delta("fc_1", '{"y"'), args_done("fc_1", '{"x":1}')],
        [tc(0, "call_1", "f", ""), tc(0, "call_1", "", '{"y"'), CUT]),
    "usage missing": ([completed()], [STOP]),
    "usage in chat names": (
        [completed({"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 9})],
        [{"_finish_reason": "stop", "_usage": {"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 9}}]),
    "completed ends the stream": ([completed(), text("late")], [STOP]),
    "failed with error mapping": (
        [{"type": "response.failed", "error": {"message": "bad request"}}, text("late")],
        [failure("Responses API response.failed: bad request")]),
    "failed with error string": (
        [{"type": "response.failed", "error": "boom"}], [failure("Responses API response.failed: boom")]),
    "failed with details and usage inside response": (
        [{"type": "response.failed", "response": {"error": {"code": "x", "message": "quota"},
                                                  "usage": {"input_tokens": 7, "output_tokens": 0}}}],
        [failure("Responses API response.failed: quota", "x",
                 {"prompt_tokens": 7, "completion_tokens": 0, "total_tokens": 7})]),
    "incomplete with details inside response": (
        [{"type": "response.incomplete",
          "response": {"error": None, "incomplete_details": {"reason": "max_output_tokens"}}}],
        [failure("Responses API response.incomplete: {'reason': 'max_output_tokens'}", "max_output_tokens")]),
    "incomplete without any detail": (
        [{"type": "response.incomplete", "response": {"error": None, "incomplete_details": None}}],
        [failure("Responses API response.incomplete: ")]),
    "error event with nested error": (
        [{"type": "error", "error": {"type": "insufficient_quota", "message": "quota exceeded"}}, text("late")],
        [failure("Responses API error: quota exceeded", "insufficient_quota")]),
    "error event with top-level message": (
        [{"type": "error", "code": "server_error", "message": "overloaded"}],
        [failure("Responses API error: overloaded", "server_error")]),
    "error event with plain error": ([{"type": "error", "error": "down"}], [failure("Responses API error: down")]),
}




def failed(error=None, response=None, type_="response.failed"):
    e = {"type": type_}
    if error is not None:
        e["error"] = error
    if response is not None:
        e["response"] = response
    return e


def incomplete(reason):
    return failed(type_="response.incomplete", response={"error": None, "incomplete_details": {"reason": reason}})


# (the failure event, the _error_code of its delta): what a host decides on, without reading the text.
ERROR_CODES = {
    "failed, code and type": (failed({"code": "rate_limit_exceeded", "type": "tokens", "message": "m"}),
                              "rate_limit_exceeded"),
    "failed, code inside response": (failed(response={"error": {"code": "server_error", "message": "m"}}),
                                     "server_error"),
    "failed, only a type": (failed({"type": "invalid_request_error", "code": None, "message": "m"}),
                            "invalid_request_error"),
    "failed, empty code falls back to the type": (failed({"code": "", "type": "server_error"}), "server_error"),
    "failed, neither": (failed({"message": "m", "code": 42}), ""),
    "failed, error as text": (failed("context_length_exceeded"), ""),
    "failed, nothing at all": (failed(), ""),
    "error event, nested": ({"type": "error", "error": {"type": "insufficient_quota", "code": "insufficient_quota",
                                                        "message": "m", "param": None}}, "insufficient_quota"),
    "error event, flat": ({"type": "error", "code": "context_length_exceeded", "message": "m", "param": None},
                          "context_length_exceeded"),
    "error event, flat without a code is not named by its event type": (
        {"type": "error", "code": None, "message": "m"}, ""),
    "incomplete at the token limit": (incomplete("max_output_tokens"), "max_output_tokens"),
    "incomplete, filtered": (incomplete("content_filter"), "content_filter"),
    "incomplete, details on the event": (
        {"type": "response.incomplete", "incomplete_details": {"reason": "max_output_tokens"}}, "max_output_tokens"),
    "incomplete, reason not a str": (incomplete(None), ""),
    "incomplete, an error code does not count": (
        failed({"code": "server_error", "message": "m"}, type_="response.incomplete"), ""),
}


@pytest.mark.parametrize("event_, code", ERROR_CODES.values(), ids=ERROR_CODES.keys())
def test_error_codes(serve, event_, code):
    deltas, _ = run(serve, body(text("a"), event_, text("late")))
    assert deltas[0] == content("a") and len(deltas) == 2
    assert list(deltas[-1]) == ["_finish_reason", "_usage", "_error", "_error_code"]
    assert deltas[-1]["_error_code"] == code and type(deltas[-1]["_error_code"]) is str


def usage_row(usage, expected):
    return [completed(usage)], [{"_finish_reason": "stop", "_usage": expected}]


BASE = {"input_tokens": 12, "output_tokens": 5, "total_tokens": 17}
COUNTS = {"prompt_tokens": 12, "completion_tokens": 5, "total_tokens": 17}
CACHED = {"prompt_tokens_details": {"cached_tokens": 8}}
REASONED = {"completion_tokens_details": {"reasoning_tokens": 3}}

# (usage of response.completed, the finish delta's _usage): details in Chat Completions' shape, when given as ints.
USAGE = {
    "responses details": ({**BASE, "input_tokens_details": {"cached_tokens": 8},
                           "output_tokens_details": {"reasoning_tokens": 3}}, {**COUNTS, **CACHED, **REASONED}),
    "chat completions details": ({**BASE, "output_tokens_details": None, "completion_tokens_details": {
        "reasoning_tokens": 3}, "prompt_tokens_details": {"cached_tokens": 8}}, {**COUNTS, **CACHED, **REASONED}),
    "zero counts are counts": ({**BASE, "input_tokens_details": {"cached_tokens": 0}},
                               {**COUNTS, "prompt_tokens_details": {"cached_tokens": 0}}),
    "only one of them": ({**BASE, "output_tokens_details": {"reasoning_tokens": 3}}, {**COUNTS, **REASONED}),
    "not ints": ({**BASE, "input_tokens_details": {"cached_tokens": "8"},
                  "output_tokens_details": {"reasoning_tokens": True}, "completion_tokens_details": [3]}, COUNTS),
    "no details": (BASE, COUNTS),
}


@pytest.mark.parametrize("usage, expected", USAGE.values(), ids=USAGE.keys())
def test_usage_details(serve, usage, expected):
    (finish,), _ = run(serve, body(completed(usage)))
    assert finish["_usage"] == expected and list(finish["_usage"]) == list(expected)
    # a failed response reports its usage the same way
    (fail,), _ = run(serve, body(failed({"code": "server_error"}, {"usage": usage})))
    assert fail["_usage"] == expected and list(fail["_usage"]) == list(expected)


@pytest.mark.parametrize("events, expected", DISPATCH.values(), ids=DISPATCH.keys())
def test_event_dispatch(serve, events, expected):
    deltas, _ = run(serve, body(*events))
    assert deltas == expected
    assert [list(d) for d in deltas] == [list(d) for d in expected]
    for d in deltas:
        if "tool_calls" in d:
            (entry,) = d["tool_calls"]
            assert list(entry) == ["index", "id", "function"] and list(entry["function"]) == ["name", "arguments"]


def summary(piece, pair=(0, 0), item_id="rs_1"):
    """A reasoning summary piece; pair (output_index, summary_index), None for an event without them."""
    e = {"type": "response.reasoning_summary_text.delta", "item_id": item_id}
    if pair is not None:
        e["output_index"], e["summary_index"] = pair
    e["delta"] = piece
    return e


def summary_part(kind, pair, text_=""):
    """The summary events around the pieces: part.added, text.done, part.done."""
    e = {"type": f"response.reasoning_summary_{kind}", "item_id": "rs_1", "output_index": pair[0],
         "summary_index": pair[1]}
    if kind == "text.done":
        e["text"] = text_
    else:
        e["part"] = {"type": "summary_text", "text": text_}
    return e


def reasoning(s):
    return {"reasoning_content": s}


def summarized(s):
    return {"reasoning_content": s, "_reasoning_kind": "summary"}


def refused(s):
    return {"content": s, "_refusal": True}


def refusal(piece):
    return {"type": "response.refusal.delta", "item_id": "msg_1", "output_index": 0, "content_index": 0,
            "delta": piece}


REFUSAL_TEXT = "I can't help with that."

# (events, expected deltas): reasoning summaries become reasoning pieces, their parts kept apart by a blank line.
SUMMARIES = {
    "two parts of one item": (
        [summary_part("part.added", (0, 0)), summary("Plan", (0, 0)), summary(" it.", (0, 0)),
         summary_part("text.done", (0, 0), "Plan it."), summary_part("part.done", (0, 0), "Plan it."),
         summary_part("part.added", (0, 1)), summary("Check", (0, 1)), summary_part("part.done", (0, 1), "Check")],
        [summarized("Plan"), summarized(" it."), summarized("\n\nCheck"), CUT]),
    "a second reasoning item": (
        [summary("a", (0, 0)), summary("b", (0, 1)), text("t"), summary("c", (2, 0))],
        [summarized("a"), summarized("\n\nb"), content("t"), summarized("\n\nc"), CUT]),
    "the first piece opens no part, whatever its pair": (
        [{"type": "response.reasoning_text.delta", "delta": "raw"}, summary("a", (3, 2))],
        [reasoning("raw"), summarized("a"), CUT]),
    "rotating item ids": (
        [summary("a", (0, 0), "rs_1"), summary("b", (0, 0), "rs_2"), summary("c", (0, 1), "rs_3"),
         summary("d", (0, 1), "rs_4")],
        [summarized("a"), summarized("b"), summarized("\n\nc"), summarized("d"), CUT]),
    "empty pieces yield nothing and do not move the pair": (
        [summary("", (0, 0)), summary("a", (0, 1)), summary("", (0, 2)), summary(None, (0, 2)),
         {"type": "response.reasoning_summary_text.delta", "output_index": 0, "summary_index": 2},
         summary("b", (0, 1)), summary("c", (0, 2))],
        [summarized("a"), summarized("b"), summarized("\n\nc"), CUT]),
    "missing indexes are None, pairs compare as values": (
        [summary("a", None), summary("b", None), summary("c", (0, 0)), summary("equal values", (0.0, False)),
         {"type": "response.reasoning_summary_text.delta", "output_index": 0, "delta": "d"},
         summary("e", None)],
        [summarized("a"), summarized("b"), summarized("\n\nc"), summarized("equal values"), summarized("\n\nd"),
         summarized("\n\ne"), CUT]),
    "a non-str piece is handed out as it is, and counts as a piece": (
        [summary("a", (0, 0)), summary(["x"], (0, 1)), summary("b", (0, 1)), summary(7, (0, 2)),
         summary("c", (0, 2))],
        [summarized("a"), summarized(["x"]), summarized("b"), summarized(7), summarized("c"), CUT]),
}


@pytest.mark.parametrize("events, expected", SUMMARIES.values(), ids=SUMMARIES.keys())
def test_reasoning_summaries(serve, events, expected):
    deltas, _ = run(serve, body(*events))
    assert deltas == expected
    assert [type(d.get("reasoning_content")) for d in deltas] == [type(d.get("reasoning_content")) for d in expected]


# (events, expected deltas): a refusal is the answer the user sees.
REFUSALS = {
    "pieces are answer text": (
        [refusal("I can't"), refusal(" help."), {"type": "response.refusal.done", "refusal": "I can't help."}],
        [refused("I can't"), refused(" help."), CUT]),
    "empty pieces yield nothing": (
        [refusal(""), refusal(None), {"type": "response.refusal.delta"}, {"type": "response.refusal.done"}],
        [CUT]),
    "between answer text": ([text("a"), refusal("b"), text("c")], [content("a"), refused("b"), content("c"), CUT]),
}


@pytest.mark.parametrize("events, expected", REFUSALS.values(), ids=REFUSALS.keys())
def test_refusals(serve, events, expected):
    deltas, _ = run(serve, body(*events))
    assert deltas == expected


def refusal_reply():
    """The events of a refused request as an endpoint streams them, and its final response."""
    part = {"type": "refusal", "refusal": REFUSAL_TEXT}
    message = {"id": "msg_1", "type": "message", "status": "completed", "role": "assistant", "content": [part]}
    final = {"id": "resp_1", "object": "response", "model": "m", "status": "completed", "output": [message],
             "usage": {"input_tokens": 9, "output_tokens": 7, "total_tokens": 16}}
    pieces = ["I can", "'t help", " with that", "."]
    events = [{"type": "response.created", "response": {**final, "status": "in_progress", "output": []}},
              {"type": "response.output_item.added", "output_index": 0,
               "item": {**message, "status": "in_progress", "content": []}},
              {"type": "response.content_part.added", "item_id": "msg_1", "output_index": 0, "content_index": 0,
               "part": {"type": "refusal", "refusal": ""}},
              *(refusal(p) for p in pieces),
              {"type": "response.refusal.done", "item_id": "msg_1", "output_index": 0, "content_index": 0,
               "refusal": REFUSAL_TEXT},
              {"type": "response.content_part.done", "item_id": "msg_1", "output_index": 0, "content_index": 0,
               "part": part},
              {"type": "response.output_item.done", "output_index": 0, "item": message},
              {"type": "response.completed", "response": final}]
    return events, final


def test_refusal_reply_streamed_and_not_streamed(serve):
    events, final = refusal_reply()
    deltas, _ = run(serve, body(*events))
    usage = {"prompt_tokens": 9, "completion_tokens": 7, "total_tokens": 16}
    assert "".join(d.get("content", "") for d in deltas) == REFUSAL_TEXT
    assert all(d.get("_refusal") is True for d in deltas[:-1])
    assert deltas[-1] == {"_finish_reason": "stop", "_usage": usage}
    out = v.normalize_response(final)
    message = {"role": "assistant", "content": REFUSAL_TEXT, "refusal": REFUSAL_TEXT}
    assert out["choices"] == [{"index": 0, "message": message, "finish_reason": "stop"}]
    assert list(out["choices"][0]["message"]) == list(message)
    assert out["usage"] == usage


def test_request_is_sent_on_first_advance_only(serve):
    server = serve(sse(body(text("a"))))
    log = {"keep": 1}
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD, log)
    assert repr(gen).startswith("<generator object stream_raw at 0x")
    assert (gen.__name__, gen.__qualname__) == ("stream_raw", "stream_raw")
    assert isinstance(gen, collections.abc.Generator) and iter(gen) is gen
    assert server.requests == [] and log == {"keep": 1}
    assert weakref.ref(gen)() is gen
    before = time.time()
    assert next(gen) == content("a")
    assert before <= log["timestamp"] <= time.time()
    ex = server.finished()
    assert (ex.method, ex.path) == ("POST", "/v1/responses")
    assert ex.body == json.dumps(PAYLOAD, ensure_ascii=False, separators=(",", ":")).encode()
    assert ex.header("Authorization") == "Bearer sk-test" and ex.header("Content-Type") == "application/json"
    assert list(gen) == [CUT]


@pytest.mark.parametrize("advances", [0, 1, 3], ids=["not started", "streaming", "ended"])
def test_weakref_callback_that_collects(serve, advances):
    # a host's registry of open streams: the callback of its weak reference runs a collection while
    # the stream is being freed, which must free it once
    server = serve(sse(body(text("a"))))
    tp = type(v.stream_raw(server.url(), HEADERS, PAYLOAD))
    before = sys.getrefcount(tp)
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    for _ in range(advances):
        next(gen, None)
    called = []
    ref = weakref.ref(gen, lambda r: (called.append(r), gc.collect()))
    del gen
    assert called == [ref] and ref() is None
    gc.collect()
    assert sys.getrefcount(tp) == before


@pytest.mark.parametrize("logger, request_keys", [(None, False), ({}, False), ({"keep": 1}, True)],
                         ids=["None", "empty", "non-empty"])
def test_diagnostics(serve, monkeypatch, logger, request_keys):
    monkeypatch.setattr(v, "time", types.SimpleNamespace(time=lambda: 1234.5), raising=False)
    events = [text("a")] * 20 + [text("b"), text("y" * 600), text("c"), text("d"), completed({"input_tokens": 2})]
    deltas, server = run(serve, body(*events), debug_logger=logger)
    assert deltas[-1]["_usage"]["prompt_tokens"] == 2
    if logger is None:
        return
    lines = [json.dumps(e, ensure_ascii=False) for e in events]
    expected = {"keep": 1} if request_keys else {}
    if request_keys:
        sent = server.finished().body
        expected.update(body=sent, payload=PAYLOAD, size=len(sent), url=server.url(), timestamp=1234.5)
    expected.update(usage=deltas[-1]["_usage"], raw_sse_count=10, raw_sse_tail=[s[:500] for s in lines[-5:]])
    assert logger == expected and list(logger) == list(expected)
    assert logger["usage"] is deltas[-1]["_usage"]
    if request_keys:
        assert logger["payload"] is PAYLOAD


def _all(gen):
    list(gen)


def _next_then_close(gen):
    next(gen)
    gen.close()


def _to_the_failure(gen):
    """Iterates up to the failure delta and leaves the loop there: the generator stays suspended."""
    for d in gen:
        if d.get("_finish_reason") == "error":
            return gen


def _until_error(gen):
    with pytest.raises(AttributeError):
        list(gen)


LEAD = [text(str(i)) for i in range(7)]  # seven data lines before the ending

# (what follows the seven lines, the ending's own data line if it has one, how the stream is consumed):
# every ending that read a body leaves the last data lines for a problem report.
TAIL_ENDINGS = {
    "done marker": (b"data: [DONE]\n\n", None, _all),
    "end of body": (b"", None, _all),
    "failed": (body(failed({"code": "server_error"})), failed({"code": "server_error"}), _all),
    "incomplete": (body(incomplete("max_output_tokens")), incomplete("max_output_tokens"), _all),
    "error event": (body({"type": "error", "code": "c", "message": "m"}), {"type": "error", "code": "c", "message": "m"},
                    _all),
    "failure delta taken, then the loop left": (body(failed("x"), text("late")), failed("x"), _to_the_failure),
    "closed by the consumer": (body(text("more")), None, _next_then_close),
    "an event that is not a mapping": (b"data: [1]\n\n", "[1]", _until_error),
}


@pytest.mark.parametrize("rest, last, consume", TAIL_ENDINGS.values(), ids=TAIL_ENDINGS.keys())
def test_diagnostics_at_every_ending(serve, rest, last, consume):
    log = {}
    server = serve(sse(body(*LEAD), rest))
    suspended = consume(v.stream_raw(server.url(), HEADERS, PAYLOAD, log))
    lines = [json.dumps(e, ensure_ascii=False) for e in LEAD]
    if last is not None:
        lines.append(last if isinstance(last, str) else json.dumps(last, ensure_ascii=False))
    if consume is _next_then_close:
        lines = lines[:1]  # closed after the first delta: the other lines were not dispatched yet
    assert log == {"raw_sse_count": len(lines), "raw_sse_tail": lines[-5:]}
    assert list(log) == ["raw_sse_count", "raw_sse_tail"]
    if suspended is not None:  # written before the last delta was handed out, and only once
        before = dict(log)
        suspended.close()
        assert log == before


@pytest.mark.parametrize("headers, request_id", [((("x-request-id", "req_123"),), "req_123"), ((), None)],
                         ids=["with a request id", "without"])
def test_diagnostics_of_an_http_error(serve, headers, request_id):
    server = serve(status(429, "Too Many Requests", headers, b'{"error": {"code": "rate_limit_exceeded"}}'))
    log = {}
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD, log)
    with pytest.raises(urllib.error.HTTPError) as info:
        next(gen)
    assert info.value.code == 429 and info.value.read() == b'{"error": {"code": "rate_limit_exceeded"}}'
    info.value.close()
    assert log == {"http_status": 429, "request_id": request_id} and list(log) == ["http_status", "request_id"]
    assert list(gen) == []


def test_failing_diagnostics_keep_the_stream_s_own_error(serve):
    class Broken(dict):
        def __setitem__(self, key, value):
            raise KeyError(key)

    server = serve(status(503, "Unavailable"))
    with pytest.raises(urllib.error.HTTPError) as info:
        next(v.stream_raw(server.url(), HEADERS, PAYLOAD, Broken()))
    assert info.value.code == 503 and info.value.__context__ is None
    info.value.close()
    server = serve(sse(body(text("a"), text("b"))))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD, Broken())
    next(gen)
    with pytest.raises(ValueError, match="mine"):
        gen.throw(ValueError("mine"))


def test_failing_diagnostics_are_skipped(serve):
    class Picky(dict):
        def __setitem__(self, key, value):
            if key == "size":
                raise KeyError(key)
            super().__setitem__(key, value)

    log = Picky(keep=1)
    deltas, _ = run(serve, body(text("a")), debug_logger=log)
    assert deltas == [content("a"), CUT]
    assert list(log) == ["keep", "body", "payload", "raw_sse_count", "raw_sse_tail"]


def test_unserializable_payload_sends_nothing(serve):
    server = serve(sse(body(text("a"))))
    log = {"keep": 1}
    gen = v.stream_raw(server.url(), HEADERS, {"x": object()}, log)
    with pytest.raises(TypeError):
        next(gen)
    assert server.requests == [] and log == {"keep": 1}
    assert list(gen) == []


def test_http_error_raises_on_first_advance(serve):
    server = serve(status(401, "Unauthorized", body=b'{"error": "bad key"}'))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    with pytest.raises(urllib.error.HTTPError) as info:
        next(gen)
    assert info.value.code == 401
    info.value.close()
    assert list(gen) == []


@pytest.mark.parametrize("call", [
    lambda: v.stream_raw("u", {}),
    lambda: v.stream_raw("u", {}, {}, None, 5),
    lambda: v.stream_raw("u", {}, {}, logger={}),
    lambda: v.stream_raw("u", {}, {}, url="u"),
], ids=["too few", "too many", "unknown keyword", "duplicate"])
def test_call_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_first_delta_arrives_while_server_pauses(serve):
    release, resumed = threading.Event(), threading.Event()

    def pause(ex):
        release.wait(WAIT)
        resumed.set()
        ex.chunk(body(text("second")))
        ex.end()

    server = serve(sse(body(text("first")), then=pause))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    try:
        assert next(gen) == content("first")
        assert not resumed.is_set(), "the first delta was held back until the server went on"
    finally:
        release.set()
    assert list(gen) == [content("second"), CUT]


# ---- how the stream ends: the response is left through __exit__ and the server sees the close ---------

class _Recorder:
    """Stands in for the module's opener: opens through the real one and records open and __exit__."""

    def __init__(self, suppress=False):
        self.calls = []
        self.suppress = suppress
        self.exits = []

    def open(self, request, timeout):
        self.calls.append((request.get_method(), timeout))
        recorder, response = self, urllib.request.build_opener().open(request, timeout=timeout)

        class Managed:
            def __enter__(self):
                return response.__enter__()

            def __exit__(self, *exc):
                recorder.exits.append(exc[0])
                response.__exit__(*exc)
                return recorder.suppress

        return Managed()


def _starter(url):
    """make() -> (generator, its debug_logger), so that no caller frame keeps them alive."""
    def make():
        log = {}
        return v.stream_raw(url, HEADERS, PAYLOAD, log), log
    return make


def _consume_all(make):
    gen, _ = make()
    list(gen)


def _close(make):
    gen, _ = make()
    next(gen)
    assert gen.close() is None
    assert list(gen) == []


def _drop(make):
    gen, _ = make()
    next(gen)
    del gen


def _cycle(make):
    gen, log = make()
    log["gen"] = gen  # generator -> logger -> generator
    next(gen)
    del gen, log
    gc.collect()


def _throw(make):
    gen, _ = make()
    next(gen)
    with pytest.raises(KeyError):
        gen.throw(KeyError("stop"))
    assert list(gen) == []


def _bad_line(make):
    gen, _ = make()
    next(gen)
    with pytest.raises(AttributeError):
        next(gen)


ENDINGS = {
    "completed": ([text("a"), completed()], _consume_all, None),
    "done marker": ([text("a"), b"data: [DONE]\n\n"], _consume_all, None),
    "failure event": ([text("a"), {"type": "response.failed", "error": "x"}], _consume_all, None),
    "close": ([text("a")], _close, GeneratorExit),
    "dropped": ([text("a")], _drop, GeneratorExit),
    "garbage cycle": ([text("a")], _cycle, GeneratorExit),
    "throw": ([text("a")], _throw, KeyError),
    "exception inside": ([text("a"), b"data: [1, 2]\n\n"], _bad_line, AttributeError),
}


@pytest.mark.parametrize("events, consume, exit_type", ENDINGS.values(), ids=ENDINGS.keys())
def test_response_left_on_every_way_out(serve, monkeypatch, events, consume, exit_type):
    recorder = _Recorder()
    monkeypatch.setattr(v, "_urllib_opener_local", recorder)
    server = serve(sse(body(*events), then=lambda ex: ex.wait_client_close()))
    consume(_starter(server.url()))
    assert recorder.exits == [exit_type]
    assert server.finished().client_closed is True


def test_real_response_closed_when_dropped_in_a_cycle(serve):
    server = serve(sse(body(text("a")), then=lambda ex: ex.wait_client_close()))
    _cycle(_starter(server.url()))
    assert server.finished().client_closed is True


# ---- the generator protocol and the module globals read at use ---------------------------------------

@pytest.mark.parametrize("suppress", [False, True])
def test_opener_looked_up_at_use_and_exit_result_honoured(serve, monkeypatch, suppress):
    recorder = _Recorder(suppress)
    monkeypatch.setattr(v, "_urllib_opener_local", recorder)
    server = serve(sse(body(text("a"), b"data: 5\n\n", text("b"))))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    assert next(gen) == content("a")
    if suppress:
        assert list(gen) == []
    else:
        with pytest.raises(AttributeError):
            next(gen)
    assert recorder.calls == [("POST", 300)] and recorder.exits == [AttributeError]


def test_generator_protocol_before_start(serve):
    server = serve(sse(body(text("a"))))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    with pytest.raises(TypeError, match="just-started"):
        gen.send(1)
    with pytest.raises(ValueError, match="thrown"):
        gen.throw(ValueError("thrown"))
    # nothing ran, so a thrown StopIteration comes back as it is, not as the RuntimeError of a running body
    with pytest.raises(StopIteration, match="early"):
        v.stream_raw(server.url(), HEADERS, PAYLOAD).throw(StopIteration("early"))
    with pytest.raises(StopIteration):
        next(gen)
    assert v.stream_raw(server.url(), HEADERS, PAYLOAD).close() is None
    assert server.requests == []


def test_send_ignores_values(serve):
    server = serve(sse(body(text("a"), text("b"))))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    assert [gen.send(None), gen.send("x"), gen.send(3)] == [content("a"), content("b"), CUT]
    with pytest.raises(StopIteration):
        gen.send(None)


def test_json_looked_up_at_use(serve, monkeypatch):
    seen = []

    def loads(s):
        seen.append(s)
        return text("patched")

    monkeypatch.setattr(v, "json", types.SimpleNamespace(dumps=json.dumps, loads=loads))
    deltas, _ = run(serve, body(text("a")))
    assert deltas == [content("patched"), CUT] and seen == [json.dumps(text("a"))]


@pytest.mark.parametrize("action, expected", [
    ("reenter", ValueError),  # the generator advanced from inside itself
    ("stop", RuntimeError),  # a StopIteration inside the body does not end the iteration quietly
], ids=["reentry", "stop-iteration"])
def test_errors_inside_the_body(serve, action, expected):
    holder = {}

    class Log(dict):
        def __setitem__(self, key, value):
            if action == "reenter":
                next(holder["gen"])
            raise StopIteration

    server = serve(sse(body(text("a")) + b"data: [DONE]\n\n", then=lambda ex: ex.wait_client_close()))
    holder["gen"] = gen = v.stream_raw(server.url(), HEADERS, PAYLOAD, Log())
    assert next(gen) == content("a")
    with pytest.raises(expected) as info:
        next(gen)
    if expected is ValueError:
        assert "already executing" in str(info.value)
    else:
        assert isinstance(info.value.__cause__, StopIteration)
    assert server.finished().client_closed is True
    holder.clear()


# ---- bad input ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("line", [
    b"data: [1, 2]\n\n", b'data: "text"\n\n', b"data: 42\n\n",
    body({"type": "response.output_item.added", "item": "fc_1"}),
    body({"type": "response.completed", "response": ["x"]}),
], ids=["array", "string", "number", "item not a mapping", "response not a mapping"])
def test_non_mapping_data_raises_attribute_error(serve, line):
    server = serve(sse(body(text("a")), line, body(text("b"))))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    assert next(gen) == content("a")
    with pytest.raises(AttributeError):
        next(gen)
    assert list(gen) == []


def test_argument_piece_that_is_not_text(serve):
    # The piece is appended to the call's argument text: a number cannot be, whatever came before it.
    events = [added("fc_1", "call_1", "f"), args_delta("fc_1", "{"), args_done("fc_1", "{}"),
              args_delta("fc_1", 5), text("after")]
    server = serve(sse(body(*events)))
    gen = v.stream_raw(server.url(), HEADERS, PAYLOAD)
    assert [next(gen) for _ in range(3)] == [tc(0, "call_1", "f", ""), tc(0, "call_1", "", "{"),
                                             tc(0, "call_1", "", "}")]
    with pytest.raises(TypeError):
        next(gen)
    assert list(gen) == []


def test_huge_lines(serve):
    huge = "ü" * 2_000_000
    frames = body(text(huge)) + b"data: {" + b"x" * 3_000_000 + b"\n\n" + body(text("end"))
    log = {}
    deltas, _ = run(serve, *split_every(frames, 65536), debug_logger=log)
    assert deltas == [content(huge), content("end"), CUT]
    assert log == {"raw_sse_count": 2, "raw_sse_tail": [json.dumps(text(huge), ensure_ascii=False)[:500], json.dumps(text("end"))]}
