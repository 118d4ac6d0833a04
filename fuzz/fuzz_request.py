"""The request conversions (convert_messages, _normalize_content, convert_tools, build_payload) and
normalize_response on fuzzed JSON.

An input is one selector byte and a JSON text (the seeds are the test tables' inputs). Each function's
result is compared with its plain-Python rendering in rules.py: both raise (an Exception, never
SystemError: the messages may differ) or both give equal results, with equal key orders and types;
an input normalize_response hands back unchanged is the same object. The arguments are not changed,
their reference counts come back once the result is dropped, and repeats keep no memory.
"""
import copy
import json

from common import calling, check, leaves, main, no_growth, refcounts, same, same_refcounts
import rules

from routes import veldrift  # noqa: E402  (the staged module of the fuzzing build)


def arguments(selector, value):
    """(name, compiled function, rendering, positional arguments, keyword arguments) for one input."""
    if selector == 0:
        return "normalize_response", veldrift.normalize_response, rules.normalize_response, [value], {}
    if selector == 1:
        return "convert_messages", veldrift.convert_messages, rules.convert_messages, [value], {}
    if selector == 2:
        text_type = value.get("text_type", "input_text") if isinstance(value, dict) else "output_text"
        content = value.get("content") if isinstance(value, dict) else value
        return "_normalize_content", veldrift._normalize_content, rules.normalize_content, [content, text_type], {}
    if selector == 3:
        return "convert_tools", veldrift.convert_tools, rules.convert_tools, [value], {}
    # build_payload: the keys of a JSON object give its arguments
    if not isinstance(value, dict):
        value = {"api_messages": value}
    kwargs = {k: value[k] for k in ("tools", "tool_choice", "stream", "max_tokens", "temperature", "skip_tool_choice")
              if k in value}
    args = [value.get("api_messages", []), value.get("llm_config", {})]
    return "build_payload", veldrift.build_payload, rules.build_payload, args, kwargs


def run_case(data):
    if not data:
        return
    try:
        value = json.loads(data[1:].decode("utf-8", "surrogatepass"))
    except (ValueError, RecursionError):
        return
    name, fn, rule, args, kwargs = arguments(data[0] % 5, value)
    snapshot = copy.deepcopy((args, kwargs))
    watched = leaves((args, kwargs))
    before = refcounts(watched)

    want, want_exc = calling(rule, *args, **kwargs)
    got, exc = calling(fn, *args, **kwargs)
    if want_exc is not None or exc is not None:
        check(want_exc is not None and exc is not None, f"{name}: raises where its rule does not, or the reverse",
              data[:500], exc, want_exc, got)
    else:
        check(same(got, want), f"{name}: result differs from its rule", data[:500], got, want)
        if name == "normalize_response" and (not isinstance(args[0], dict) or "choices" in args[0]):
            check(got is args[0], "normalize_response hands the same object back")
    check(same((args, kwargs), snapshot), f"{name}: the arguments were changed")
    del got, want, exc, want_exc
    same_refcounts(watched, before, name)
    no_growth(lambda: calling(fn, *args, **kwargs), name)


if __name__ == "__main__":
    main(run_case, "quorvane.dict")
