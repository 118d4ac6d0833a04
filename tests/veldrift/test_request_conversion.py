import copy
import json

import pytest

import routes.veldrift as vd
from support import PlainMapping, ordered


Msg = PlainMapping


def call(id_, name, arguments):
    return {"id": id_, "type": "function", "function": {"name": name, "arguments": arguments}}


def fc(call_id, name, arguments):
    return {"type": "function_call", "call_id": call_id, "name": name, "arguments": arguments}


def fco(call_id, output):
    return {"type": "function_call_output", "call_id": call_id, "output": output}


# ---- worked example -----------------------------------------------------------------------------

def test_worked_example():
    messages = [
        {"role": "system", "content": "S"},
        {"role": "user", "content": "Q"},
        {"role": "assistant", "content": "", "tool_calls": [call("call_abc", "write_file", "{}")]},
        {"role": "tool", "tool_call_id": "call_abc", "content": "done"},
    ]
    before = copy.deepcopy(messages)
    payload = vd.build_payload(messages, {"model": "m"})
    assert ordered(payload) == ordered({
        "model": "m",
        "input": [{"role": "user", "content": "Q"}, fc("call_abc", "write_file", "{}"), fco("call_abc", "done")],
        "max_output_tokens": 50000,
        "instructions": "S",
        "temperature": 0.7,
    })
    assert messages == before


# ---- convert_messages ---------------------------------------------------------------------------

@pytest.mark.parametrize("messages, instructions, items", [
    ([], None, []),
    ([{"role": "system", "content": "A"}, {"role": "system", "content": "B"}, {"role": "developer", "content": "C"}],
     "A\n\nB\n\nC", []),
    ([{"role": "system", "content": "   "}, {"role": "system", "content": " x "}], " x ", []),
    ([{"role": "system", "content": "\t\n"}], None, []),
    ([{"role": "system", "content": [{"type": "text", "text": "A"}, "B", {"output_text": "C"}, {"text": ""}]}],
     "A\n\nC", []),
    ([{"role": "system", "content": None}, {"role": "developer", "content": 7}], None, []),
    ([{"role": "user", "content": None}, {"role": "user", "content": 5}, {"role": "user", "content": []},
      {"role": "user"}],
     None, [{"role": "user", "content": ""}, {"role": "user", "content": "5"}, {"role": "user", "content": []},
            {"role": "user", "content": ""}]),
    ([{"role": "assistant", "content": "", "tool_calls": [call("a", "f", "{}"), call("b", "g", '{"x": 1}')]}],
     None, [fc("a", "f", "{}"), fc("b", "g", '{"x": 1}')]),
    ([{"role": "assistant", "content": "hi", "tool_calls": [call("a", "f", "{}")]}],
     None, [{"role": "assistant", "content": "hi"}, fc("a", "f", "{}")]),
    ([{"role": "assistant", "content": None, "tool_calls": None}, {"role": "assistant"}], None, []),
    # Missing or falsy parts of a tool call read as "", other argument values pass through untouched.
    ([{"role": "assistant", "tool_calls": [{"function": {"name": "f"}}, {"id": None, "function": {}},
                                            {"id": "c", "function": {"name": "f", "arguments": {"a": 1}}}]}],
     None, [fc("", "f", ""), fc("", "", ""), fc("c", "f", {"a": 1})]),
    # A tool-call entry that is a mapping but not a dict: its "function" is not read.
    ([{"role": "assistant", "tool_calls": (Msg(id="m", function={"name": "f"}),)}], None, [fc("m", "", "")]),
    ([{"role": "assistant", "content": [{"type": "text", "text": "t"}, {"type": "image_url", "image_url": "U"}]}],
     None, [{"role": "assistant", "content": [{"type": "output_text", "text": "t"},
                                              {"type": "input_image", "image_url": "U"}]}]),
    ([{"role": "tool", "content": "ok"}, {"role": "tool", "tool_call_id": None}, {"role": "tool", "content": None},
      {"role": "tool", "tool_call_id": "c", "content": {"k": "é", "n": [1, 2]}}],
     None, [fco("", "ok"), fco("", ""), fco("", "null"), fco("c", '{"k": "é", "n": [1, 2]}')]),
    ([{"role": "critic", "content": "x"}, {"content": "y"}, {"role": None, "content": "z"}], None, []),
    ([Msg(role="user", content="q"), Msg(role="system", content="s")], "s", [{"role": "user", "content": "q"}]),
])
def test_convert_messages(messages, instructions, items):
    before = copy.deepcopy(messages)
    result = vd.convert_messages(messages)
    assert type(result) is tuple and len(result) == 2
    assert result[0] == instructions
    assert ordered(result[1]) == ordered(items)
    assert messages == before


def test_convert_messages_takes_any_iterable_and_shares_leaves():
    args = {"path": "a"}
    content = [{"type": "text", "text": "q"}]
    gen = (m for m in [{"role": "user", "content": content},
                       {"role": "assistant", "tool_calls": [{"id": "c", "function": {"name": "f", "arguments": args}}]}])
    _, items = vd.convert_messages(api_messages=gen)
    assert items[0]["content"] is not content and items[0]["content"] == [{"type": "input_text", "text": "q"}]
    assert items[1]["arguments"] is args


def test_message_whose_get_empties_the_list_being_walked():
    messages = []

    class Clearing(dict):
        def get(self, key, default=None):
            messages.clear()  # drops the last outside reference to this message
            return super().get(key, default)

    messages.extend([Clearing(role="user", content="a"), {"role": "user", "content": "b"}])
    _, items = vd.convert_messages(messages)
    assert items == [{"role": "user", "content": "a"}]


@pytest.mark.parametrize("messages, exc, text", [
    ([None], AttributeError, "'NoneType' object has no attribute 'get'"),
    (["hello"], AttributeError, "'str' object has no attribute 'get'"),
    ([5], AttributeError, "'int' object has no attribute 'get'"),
    (5, TypeError, "'int' object is not iterable"),
    ([{"role": "assistant", "tool_calls": 5}], TypeError, "'int' object is not iterable"),
    ([{"role": "assistant", "tool_calls": [None]}], AttributeError, "'NoneType' object has no attribute 'get'"),
    ([{"role": "assistant", "tool_calls": [{"function": "f"}]}], AttributeError, "'str' object has no attribute"),
    ([{"role": "tool", "content": {1, 2}}], TypeError, "Object of type set is not JSON serializable"),
    ([{"role": "system", "content": [{"text": 5}]}], TypeError, "expected str instance, int found"),
])
def test_convert_messages_bad_input(messages, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(").replace(")", r"\)")):
        vd.convert_messages(messages)


def test_exception_from_a_message_mapping_propagates():
    class Broken(Msg):
        def get(self, key, default=None):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        vd.convert_messages([Broken()])


# ---- _normalize_content -------------------------------------------------------------------------

U = "https://x.invalid/a.png"


@pytest.mark.parametrize("content, expected", [
    ("", ""),
    (None, ""),
    (0, ""),
    ((), ""),
    (5, "5"),
    ((1, 2), "(1, 2)"),
    ({"text": "a"}, "{'text': 'a'}"),
    ([], []),
    (["s", 5, None, ("t",)], [{"type": "T", "text": "s"}]),
    ([{"type": "text", "text": "a"}, {"type": "text"}, {"type": "text", "text": None}],
     [{"type": "T", "text": "a"}, {"type": "T", "text": ""}, {"type": "T", "text": None}]),
    ([{"type": "image_url", "image_url": {"url": U, "detail": "high"}}, {"type": "input_image", "image_url": U},
      {"type": "image_url", "image": {"url": U}}, {"type": "output_image", "image": U},
      {"type": "image_url", "image_url": "", "image": U}],
     [{"type": "input_image", "image_url": U}] * 5),
    ([{"type": "image_url", "image_url": {}}, {"type": "image_url"}, {"type": "input_image", "image_url": 7},
      {"type": "image_url", "image_url": {"url": None}}, {"type": "image_url", "image_url": {"uri": U}}],
     []),
    ([{"type": "refusal", "text": "r"}, {"type": "output_text", "output_text": "o"}, {"text": "n"},
      {"type": "x", "text": "", "output_text": "p"}, {"type": "x"}, {"type": "x", "text": 0}],
     [{"type": "T", "text": "r"}, {"type": "T", "text": "o"}, {"type": "T", "text": "n"}, {"type": "T", "text": "p"}]),
])
def test_normalize_content(content, expected):
    assert ordered(vd._normalize_content(content, "T")) == ordered(expected)


def test_normalize_content_returns_strings_as_given_and_new_lists():
    class S(str):
        pass

    s = S("keep")
    assert vd._normalize_content(s, "input_text") is s
    content = [{"type": "text", "text": "a"}]
    out = vd._normalize_content(text_type="output_text", content=content)
    assert out == [{"type": "output_text", "text": "a"}]
    assert out is not content and out[0] is not content[0]
    assert content == [{"type": "text", "text": "a"}]


# ---- convert_tools -------------------------------------------------------------------------------

def test_convert_tools():
    params = {"type": "object", "properties": {"p": {"type": "string"}}}
    tools = [
        {"type": "function", "function": {"name": "a", "description": "A", "parameters": params}},
        {"type": "function", "function": {"name": "b"}},
        {"type": "function", "function": {"name": "c"}},
        {"type": "function", "function": {"name": "d", "description": None, "parameters": None}},
        {"type": "function", "function": {"description": "no name"}},
        {"type": "function", "name": "flat", "parameters": {}},
        {"type": "web_search"},
        {"function": {"name": "untyped"}},
        Msg(type="function", function={"name": "not a dict"}),
        "function",
    ]
    before = copy.deepcopy(tools)
    out = vd.convert_tools(tools)
    fresh = {"type": "object", "properties": {}}
    assert ordered(out) == ordered([
        {"type": "function", "name": "a", "description": "A", "parameters": params, "strict": False},
        {"type": "function", "name": "b", "description": "", "parameters": fresh, "strict": False},
        {"type": "function", "name": "c", "description": "", "parameters": fresh, "strict": False},
        {"type": "function", "name": "d", "description": None, "parameters": None, "strict": False},
    ])
    assert out[0]["parameters"] is params
    assert out[1]["parameters"] is not out[2]["parameters"]
    assert out[1]["parameters"]["properties"] is not out[2]["parameters"]["properties"]
    assert tools == before


@pytest.mark.parametrize("tools", [None, [], (), 0, ""])
def test_convert_tools_falsy(tools):
    out = vd.convert_tools(tools)
    assert out == [] and type(out) is list


@pytest.mark.parametrize("tools, exc", [
    ([{"type": "function", "function": "f"}], AttributeError),
    ([{"type": "function", "function": None}], AttributeError),
    (5, TypeError),
])
def test_convert_tools_bad_input(tools, exc):
    with pytest.raises(exc):
        vd.convert_tools(tools)


# ---- build_payload -------------------------------------------------------------------------------

MSGS = [{"role": "user", "content": "hi"}]
TOOL = {"type": "function", "function": {"name": "f"}}


@pytest.mark.parametrize("config, kwargs, expected", [
    ({}, {}, [("model", "gpt-4o"), ("max_output_tokens", 50000), ("temperature", 0.7)]),
    ({"model": "m", "temperature": 0.2, "max_tokens": 10}, {},
     [("model", "m"), ("max_output_tokens", 10), ("temperature", 0.2)]),
    ({"temperature": 0.2, "max_tokens": 10}, {"temperature": 0, "max_tokens": 0},
     [("model", "gpt-4o"), ("max_output_tokens", 0), ("temperature", 0)]),
    ({"temperature": None, "max_tokens": None}, {}, [("model", "gpt-4o"), ("max_output_tokens", None)]),
    ({}, {"tools": [], "tool_choice": "auto"},
     [("model", "gpt-4o"), ("max_output_tokens", 50000), ("temperature", 0.7), ("tool_choice", "auto")]),
    ({}, {"tools": [TOOL], "tool_choice": "auto", "skip_tool_choice": True},
     [("model", "gpt-4o"), ("max_output_tokens", 50000), ("temperature", 0.7),
      ("tools", [{"type": "function", "name": "f", "description": "", "parameters": {"type": "object", "properties": {}},
                  "strict": False}])]),
    ({}, {"tools": [{"type": "web_search"}]},
     [("model", "gpt-4o"), ("max_output_tokens", 50000), ("temperature", 0.7), ("tools", [])]),
    ({}, {"stream": 1, "tools": [{"type": "x"}], "tool_choice": {"type": "function", "name": "f"}},
     [("model", "gpt-4o"), ("max_output_tokens", 50000), ("temperature", 0.7), ("stream", True),
      ("stream_options", {"include_usage": True}), ("tools", []), ("tool_choice", {"type": "function", "name": "f"})]),
    ({}, {"stream": 0, "tool_choice": None, "skip_tool_choice": 0}, [("model", "gpt-4o"), ("max_output_tokens", 50000),
                                                                    ("temperature", 0.7)]),
    # Chat Completions' reasoning_effort asks for that effort and streamed summaries, as the last key
    ({"reasoning_effort": "high", "temperature": None}, {"stream": True, "tool_choice": "auto"},
     [("model", "gpt-4o"), ("max_output_tokens", 50000), ("stream", True), ("stream_options", {"include_usage": True}),
      ("tool_choice", "auto"), ("reasoning", {"effort": "high", "summary": "auto"})]),
    ({"reasoning_effort": "low"}, {}, [("model", "gpt-4o"), ("max_output_tokens", 50000), ("temperature", 0.7),
                                       ("reasoning", {"effort": "low", "summary": "auto"})]),
    *(({"reasoning_effort": falsy}, {}, [("model", "gpt-4o"), ("max_output_tokens", 50000), ("temperature", 0.7)])
      for falsy in ("", None, 0)),
])
def test_build_payload_keys(config, kwargs, expected):
    payload = vd.build_payload(MSGS, config, **kwargs)
    assert payload.pop("input") == [{"role": "user", "content": "hi"}]
    assert list(payload.items()) == expected
    assert all(type(v) is type(e) for v, (_, e) in zip(payload.values(), expected))


def test_build_payload_positional_and_pass_through():
    choice = {"type": "function", "name": "f"}
    config = Msg(model="m", temperature=0.1)
    payload = vd.build_payload([{"role": "system", "content": "S"}], config, [TOOL], choice, True, 9, None, False)
    assert list(payload) == ["model", "input", "max_output_tokens", "instructions", "temperature", "stream",
                             "stream_options", "tools", "tool_choice"]
    assert payload["tool_choice"] is choice
    assert payload["max_output_tokens"] == 9 and payload["temperature"] == 0.1 and payload["input"] == []


def test_build_payload_uses_current_module_functions(monkeypatch):
    seen = []
    monkeypatch.setattr(vd, "convert_messages", lambda m: seen.append(("messages", m)) or ["I", ["item"]])
    monkeypatch.setattr(vd, "convert_tools", lambda t: seen.append(("tools", t)) or ["tool"])
    payload = vd.build_payload(MSGS, {}, tools=[TOOL])
    assert seen == [("messages", MSGS), ("tools", [TOOL])]
    assert payload["input"] == ["item"] and payload["instructions"] == "I" and payload["tools"] == ["tool"]

    monkeypatch.setattr(vd, "convert_messages", lambda m: ("only one",))
    with pytest.raises(ValueError, match="not enough values to unpack"):
        vd.build_payload(MSGS, {})


def test_convert_messages_uses_current_normalizer_and_json(monkeypatch):
    class FakeJson:
        @staticmethod
        def dumps(obj, **kw):
            return f"dumped {obj!r} {kw!r}"

    monkeypatch.setattr(vd, "_normalize_content", lambda c, t: f"{t}:{c}")
    monkeypatch.setattr(vd, "json", FakeJson)
    _, items = vd.convert_messages([{"role": "user", "content": "a"}, {"role": "assistant", "content": "b"},
                                    {"role": "tool", "content": [1]}])
    assert items == [{"role": "user", "content": "input_text:a"}, {"role": "assistant", "content": "output_text:b"},
                     fco("", "dumped [1] {'ensure_ascii': False}")]
    monkeypatch.undo()
    assert vd.json is json and vd.convert_messages([{"role": "tool", "content": "é"}])[1] == [fco("", "é")]


@pytest.mark.parametrize("config, exc", [(None, AttributeError), ("cfg", AttributeError), ([], AttributeError)])
def test_build_payload_bad_config(config, exc):
    def never():
        raise AssertionError("messages converted before the config was read")
        yield

    with pytest.raises(exc, match="object has no attribute 'get'"):
        vd.build_payload(never(), config)


# ---- argument handling ---------------------------------------------------------------------------

@pytest.mark.parametrize("fn, args, kwargs, text", [
    (vd.convert_messages, (), {}, "convert_messages() missing 1 required positional argument: 'api_messages'"),
    (vd.convert_messages, ([], []), {}, "convert_messages() takes 1 positional argument but 2 were given"),
    (vd.convert_messages, ([],), {"api_messages": []}, "convert_messages() got multiple values for argument 'api_messages'"),
    (vd._normalize_content, ("x",), {}, "_normalize_content() missing 1 required positional argument: 'text_type'"),
    (vd._normalize_content, (), {"kind": 1}, "_normalize_content() got an unexpected keyword argument 'kind'"),
    (vd.convert_tools, (), {"tool": []}, "convert_tools() got an unexpected keyword argument 'tool'"),
    (vd.build_payload, (), {}, "build_payload() missing 2 required positional arguments: 'api_messages' and 'llm_config'"),
    (vd.build_payload, ([], {}, None, None, False, None, None, False, 1), {},
     "build_payload() takes from 2 to 8 positional arguments but 9 were given"),
    (vd.build_payload, ([], {}), {"model": "m"}, "build_payload() got an unexpected keyword argument 'model'"),
    (vd.build_payload, ([], {}, None), {"tools": None}, "build_payload() got multiple values for argument 'tools'"),
])
def test_argument_errors(fn, args, kwargs, text):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    assert str(info.value) == text


def test_keyword_call_and_names():
    payload = vd.build_payload(skip_tool_choice=True, tool_choice="auto", llm_config={}, api_messages=[],
                               temperature=None, max_tokens=1, stream=False, tools=None)
    assert list(payload) == ["model", "input", "max_output_tokens", "temperature"]
    for fn in (vd.convert_messages, vd._normalize_content, vd.convert_tools, vd.build_payload):
        assert fn.__module__ == "routes.veldrift"
        assert fn.__text_signature__.startswith("(") and fn.__doc__


def test_each_module_object_has_its_own_working_state():
    # A second import of the extension makes a new module object with its own state; functions of the
    # first one keep working after it left sys.modules and after the second one is dropped.
    import gc
    import importlib
    import sys

    msgs = [{"role": "system", "content": "S"}, {"role": "user", "content": [{"type": "text", "text": "Q"}]}]
    expected = vd.build_payload(msgs, {})
    saved = sys.modules.pop("routes.veldrift")
    try:
        fresh = importlib.import_module("routes.veldrift")
        assert fresh is not saved
        assert fresh.build_payload(msgs, {}) == expected
        assert fresh.normalize_response({"output": []})["choices"][0]["finish_reason"] == "stop"
    finally:
        sys.modules["routes.veldrift"] = saved
        sys.modules["routes"].veldrift = saved
    fresh_normalize = fresh.normalize_response
    del fresh
    gc.collect()
    assert fresh_normalize({"id": "r"})["id"] == "r"
    assert vd.build_payload(msgs, {}) == expected
