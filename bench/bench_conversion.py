"""Request conversion and response normalization: routes.veldrift against plain Python.

Run after `make build`:  .venv/bin/python bench/bench_conversion.py [--repeat N] [--gc]

The plain-Python functions below are the straightforward way to write the same conversions; they are
the yardstick. Both sides get the same workload, their results are checked equal once (key order
included), then each is timed on its own: best of N repeats, each repeat a few calls in a row.
By default the cyclic garbage collector is paused while timing, as `timeit` does; `--gc` keeps it on.
"""

import argparse
import gc
import json
import os
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage"))
sys.path.insert(0, str(STAGE))

import routes.veldrift as vd  # noqa: E402


# ---- plain-Python versions ----------------------------------------------------------------------
# The fuzz targets' renderings of the documented rules (fuzz/rules.py): one plain-Python version of each
# rule, kept current with the modules, serves both as the fuzzers' reference and as this baseline.
sys.path.insert(0, str(ROOT / "fuzz"))
import rules  # noqa: E402

py_normalize_content = rules.normalize_content
py_convert_messages = rules.convert_messages
py_convert_tools = rules.convert_tools
py_build_payload = rules.build_payload
py_normalize_response = rules.normalize_response


# ---- workloads ----------------------------------------------------------------------------------

TOOL_NAMES = ["read_file", "write_file", "list_dir", "run_command", "search_code", "apply_patch", "open_url",
              "grep", "git_status", "git_diff", "create_dir", "delete_file", "rename_file", "run_tests",
              "ask_user", "web_search"]


def make_tools():
    tools = []
    for name in TOOL_NAMES:
        tools.append({"type": "function", "function": {
            "name": name,
            "description": f"Tool {name}: does what its name says inside the workspace.",
            "parameters": {"type": "object", "properties": {
                "path": {"type": "string", "description": "Workspace-relative path"},
                "content": {"type": "string"}}, "required": ["path"]},
        }})
    return tools


def make_conversation(n=2000):
    """An agent conversation of `n` messages: system prompt, user turns (some with images and several
    parts), assistant turns with text and one to three tool calls, tool results (mostly text, some
    structured)."""
    msgs = [{"role": "system", "content": "You are the coding agent of a browser IDE. " * 20}]
    i = 0
    while len(msgs) < n:
        i += 1
        if i % 10 == 1:
            if i % 20 == 1:
                content = [
                    {"type": "text", "text": f"Look at this screenshot of step {i} and fix the layout."},
                    {"type": "image_url", "image_url": {"url": f"data:image/png;base64,iVBORw0KGgo{i:06d}AAAA",
                                                         "detail": "high"}},
                    "and keep the header as it is",
                    {"type": "input_image", "image_url": f"https://example.invalid/shot{i}.png"},
                ]
            else:
                content = f"Please continue with task {i}: refactor the module and run the tests."
            msgs.append({"role": "user", "content": content})
            continue
        ncalls = 1 + i % 3
        calls = [{"id": f"call_{i}_{k}", "type": "function", "function": {
            "name": TOOL_NAMES[(i + k) % len(TOOL_NAMES)],
            "arguments": json.dumps({"path": f"src/module_{i}_{k}.py", "content": "x = 1\n" * 3})}}
            for k in range(ncalls)]
        if i % 3 == 0:
            content = [{"type": "text", "text": f"Step {i}: I will inspect the files first."}]
        elif i % 3 == 1:
            content = f"Step {i}: reading and writing the files now."
        else:
            content = ""
        msgs.append({"role": "assistant", "content": content, "tool_calls": calls,
                     "reasoning_content": "thinking..."})
        for k in range(ncalls):
            if len(msgs) >= n:
                break
            if (i + k) % 15 == 0:
                out = {"ok": True, "files": [f"a{k}.py", f"b{k}.py"], "note": "déjà vu"}
            else:
                out = f"File src/module_{i}_{k}.py:\n" + "line of code\n" * 10
            msgs.append({"role": "tool", "tool_call_id": f"call_{i}_{k}", "content": out})
    return msgs[:n]


def make_result(n_items=3000):
    """A large non-streaming Responses result: reasoning items, message items of several text parts,
    function calls."""
    output = []
    for i in range(n_items):
        r = i % 4
        if r == 0:
            output.append({"type": "reasoning", "id": f"rs_{i}",
                           "summary": [{"type": "summary_text", "text": "Thinking about it."}]})
        elif r == 1:
            output.append({"type": "message", "id": f"msg_{i}", "status": "completed", "role": "assistant",
                           "content": [{"type": "output_text", "text": f"Part {i} of the answer. ",
                                        "annotations": []},
                                       {"type": "output_text", "text": "More text here. ", "annotations": []}]})
        else:
            output.append({"type": "function_call", "id": f"fc_{i}", "call_id": f"call_{i}",
                           "name": TOOL_NAMES[i % len(TOOL_NAMES)],
                           "arguments": json.dumps({"path": f"src/f{i}.py"}), "status": "completed"})
    return {"id": "resp_123", "object": "response", "created_at": 1765540000, "status": "completed",
            "model": "gpt-5-codex", "output": output,
            "usage": {"input_tokens": 123456, "output_tokens": 7890, "total_tokens": 131346}}


# ---- measuring ----------------------------------------------------------------------------------

def ordered(x):
    """Dicts as (key, value) lists, recursively, so that == compares key order as well."""
    if isinstance(x, dict):
        return [(k, ordered(v)) for k, v in x.items()]
    if isinstance(x, (list, tuple)):
        return type(x)(ordered(v) for v in x)
    return x


def best_time(fn, repeat, inner):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(inner):
            fn()
        best = min(best, (time.perf_counter() - t0) / inner)
    return best


def compare(label, native, plain, repeat, inner, keep_gc):
    got, want = native(), plain()
    if ordered(got) != ordered(want):
        sys.exit(f"{label}: results differ")
    gc.collect()
    paused = gc.isenabled() and not keep_gc
    if paused:
        gc.disable()
    try:
        t_native = best_time(native, repeat, inner)
        t_plain = best_time(plain, repeat, inner)
    finally:
        if paused:
            gc.enable()
    print(f"{label:<24} native {t_native * 1e3:8.4f} ms   plain Python {t_plain * 1e3:8.4f} ms   "
          f"ratio {t_plain / t_native:5.2f}x")
    return t_plain / t_native


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=15)
    ap.add_argument("--gc", action="store_true", help="keep the garbage collector on while timing")
    args = ap.parse_args()

    msgs = make_conversation(2000)
    # The same conversation with every tool result already a text: no json.dumps, whose cost is the
    # host's and the same on both sides.
    text_msgs = [dict(m, content=json.dumps(m["content"], ensure_ascii=False))
                 if m["role"] == "tool" and not isinstance(m["content"], str) else m for m in msgs]
    tools = make_tools()
    config = {"model": "gpt-5-codex", "temperature": 0.2, "max_tokens": 32000}
    result = make_result(3000)
    # One turn of an ordinary size: a dozen messages, three tools, a reply of a few items.
    turn, turn_tools, reply = make_conversation(12), tools[:3], make_result(6)

    n_calls = sum(len(m.get("tool_calls", [])) for m in msgs)
    n_struct = sum(1 for m in msgs if m["role"] == "tool" and not isinstance(m["content"], str))
    n_out = len(vd.build_payload(msgs, config, tools)["input"])
    print(f"workload: {len(msgs)} messages ({n_calls} tool calls, {n_struct} structured tool results, "
          f"{n_out} input items), {len(tools)} tools; result with {len(result['output'])} output items")
    print(f"python {sys.version.split()[0]}, module {vd.__file__}, gc {'on' if args.gc else 'paused'} while timing")

    def pair(fn, pyfn, *a, **kw):
        return (lambda: fn(*a, **kw)), (lambda: pyfn(*a, **kw))

    compare("build_payload", *pair(vd.build_payload, py_build_payload, msgs, config, tools, "auto", stream=True),
            args.repeat, 5, args.gc)
    compare("  text tool results", *pair(vd.build_payload, py_build_payload, text_msgs, config, tools, "auto",
                                          stream=True), args.repeat, 5, args.gc)
    compare("normalize_response", *pair(vd.normalize_response, py_normalize_response, result), args.repeat, 5, args.gc)
    compare("build_payload, 1 turn", *pair(vd.build_payload, py_build_payload, turn, config, turn_tools, "auto",
                                           stream=True), args.repeat, 2000, args.gc)
    compare("normalize_resp., small", *pair(vd.normalize_response, py_normalize_response, reply), args.repeat, 2000,
            args.gc)


if __name__ == "__main__":
    main()
