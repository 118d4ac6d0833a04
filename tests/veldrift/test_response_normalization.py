import copy

import pytest

import routes.veldrift as vd
from support import PlainMapping, ordered


def msg(*texts):
    return {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": t} for t in texts]}


def fcall(**kw):
    return {"type": "function_call", **kw}


def tc(id_, name, arguments):
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": arguments}}


ZERO = {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}


Reply = PlainMapping


@pytest.mark.parametrize("resp", [None, [1], "text", 5, Reply(output=[]), {"choices": []},
                                  {"choices": None, "output": [msg("x")]}])
def test_returned_unchanged(resp):
    assert vd.normalize_response(resp) is resp


def test_empty_reply():
    assert ordered(vd.normalize_response({})) == ordered({
        "id": "", "object": "chat.completion", "model": "",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": ""}, "finish_reason": "stop"}],
        "usage": ZERO,
    })


def test_text_and_call_with_key_order():
    resp = {
        "id": "resp_1", "object": "response", "model": "m", "status": "completed",
        "output": [
            {"type": "reasoning", "summary": [{"type": "summary_text", "text": "think"}],
                "content": [{"type": "reasoning_text", "text": "secret"}]},
            msg("Hel", "lo"),
            fcall(id="fc_1", call_id="call_1", name="write_file", arguments='{"path": "a"}'),
        ],
        "usage": {"input_tokens": 10, "output_tokens": 5, "total_tokens": 15},
    }
    before = copy.deepcopy(resp)
    out = vd.normalize_response(resp=resp)
    assert ordered(out) == ordered({
        "id": "resp_1", "object": "chat.completion", "model": "m",
        "choices": [{"index": 0,
                     "message": {"role": "assistant", "content": "Hello",
                                 "tool_calls": [tc("call_1", "write_file", '{"path": "a"}')]},
                     "finish_reason": "tool_calls"}],
        "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
    })
    assert resp == before


@pytest.mark.parametrize("output, content, calls", [
    ([msg("Hel"), msg("lo")], "Hello", None),
    ([{"type": "message", "content": [{"output_text": "a"}, {"type": "refusal", "text": "b"}, {"text": ""},
                                      {"text": None, "output_text": "c"}, "d", None]}], "abc", None),
    # a refusal's text is in the content and in "refusal" as well
    ([{"type": "message", "content": [{"type": "refusal", "refusal": "I can't help with that."}]}],
     ("I can't help with that.", "I can't help with that."), None),
    ([{"type": "message", "content": [{"text": "t", "refusal": "r1"}, {"output_text": "o", "refusal": "r2"},
                                      {"text": "", "output_text": None, "refusal": "r3"}, {"refusal": ""},
                                      {"refusal": None}, {"type": "refusal"}]}, msg("u"),
      {"type": "message", "content": [{"type": "refusal", "refusal": "r4"}]}], ("tor3ur4", "r3r4"),
     [tc("c", "n", "")]),
    ([{"type": "message", "content": "plain string"}, {"type": "message", "content": None},
      {"type": "message"}], "", None),
    ([None, "x", msg("t"), {"content": [{"text": "untyped"}]}, {"type": "output_text", "text": "y"}], "t", None),
    ([fcall(call_id="c", id="i", name="n", arguments="{}")], "", [tc("c", "n", "{}")]),
    ([fcall(id="i", name="n")], "", [tc("i", "n", "")]),
    ([fcall(call_id="", id=None, name=None, arguments=None)], "", [tc("", "", "")]),
    ([fcall(call_id="a", arguments={"x": 1}), fcall(call_id="b")], "",
     [tc("a", "", {"x": 1}), tc("b", "", "")]),
    ((item for item in [msg("gen"), fcall(call_id="g")]), "gen", [tc("g", "", "")]),
    (None, "", None),
    ([], "", None),
])
def test_output_items(output, content, calls):
    if calls and isinstance(content, tuple):
        output = output + [fcall(call_id="c", name="n")]
    out = vd.normalize_response({"output": output})
    (choice,) = out["choices"]
    content, refusal = content if isinstance(content, tuple) else (content, None)
    expected = {"role": "assistant", "content": content}
    if refusal is not None:
        expected["refusal"] = refusal
    if calls is not None:
        expected["tool_calls"] = calls
    assert ordered(choice["message"]) == ordered(expected)
    assert choice["finish_reason"] == ("tool_calls" if calls else "stop")


@pytest.mark.parametrize("usage, expected", [
    ({"input_tokens": 10, "output_tokens": 5}, (10, 5, 15)),
    ({"prompt_tokens": 3, "completion_tokens": 4, "total_tokens": 9}, (3, 4, 9)),
    ({"input_tokens": 0, "prompt_tokens": 7}, (7, 0, 7)),
    ({"input_tokens": 2, "output_tokens": 3, "total_tokens": 0}, (2, 3, 5)),
    ({"input_tokens": 2.5, "output_tokens": "x", "total_tokens": "n"}, (2.5, "x", "n")),
    ({"input_tokens": None, "output_tokens": None}, (0, 0, 0)),
    (None, (0, 0, 0)),
    ({}, (0, 0, 0)),
    (Reply(input_tokens=1, output_tokens=1), (1, 1, 2)),
])
def test_usage(usage, expected):
    out = vd.normalize_response({"usage": usage})
    assert list(out["usage"].items()) == list(zip(["prompt_tokens", "completion_tokens", "total_tokens"], expected))


@pytest.mark.parametrize("usage, details", [
    ({"input_tokens": 9, "output_tokens": 5, "input_tokens_details": {"cached_tokens": 4},
      "output_tokens_details": {"reasoning_tokens": 2}},
     {"prompt_tokens_details": {"cached_tokens": 4}, "completion_tokens_details": {"reasoning_tokens": 2}}),
    ({"prompt_tokens": 9, "completion_tokens": 5, "completion_tokens_details": {"reasoning_tokens": 0}},
     {"completion_tokens_details": {"reasoning_tokens": 0}}),
    ({"input_tokens_details": {"cached_tokens": 4.0}, "output_tokens_details": "2"}, {}),
])
def test_usage_details(usage, details):
    # Chat Completions' token details after the three counts, each only when the count is an int
    out = vd.normalize_response({"usage": usage})
    assert list(out["usage"])[3:] == list(details) and {k: out["usage"][k] for k in details} == details


@pytest.mark.parametrize("resp, exc", [
    ({"output": 5}, TypeError),
    ({"output": [{"type": "message", "content": 5}]}, TypeError),
    ({"output": [msg("a"), {"type": "message", "content": [{"text": 5}]}]}, TypeError),
    ({"usage": "tokens"}, AttributeError),
    ({"usage": {"input_tokens": "a", "output_tokens": 1}}, TypeError),
    ({"output": [{"type": "function_call", "call_id": "c"}], "usage": [1]}, AttributeError),
])
def test_bad_input(resp, exc):
    with pytest.raises(exc):
        vd.normalize_response(resp)


def test_dict_subclass_is_read_through_get():
    class Resp(dict):
        def get(self, key, default=None):
            return {"id": "sub", "output": [msg("via get")]}.get(key, default)

    out = vd.normalize_response(Resp(id="ignored"))
    assert out["id"] == "sub" and out["choices"][0]["message"]["content"] == "via get"


@pytest.mark.parametrize("args, kwargs, text", [
    ((), {}, "normalize_response() missing 1 required positional argument: 'resp'"),
    (({}, {}), {}, "normalize_response() takes 1 positional argument but 2 were given"),
    ((), {"response": {}}, "normalize_response() got an unexpected keyword argument 'response'"),
])
def test_argument_errors(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        vd.normalize_response(*args, **kwargs)
    assert str(info.value) == text
