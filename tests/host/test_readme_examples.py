"""The README's host examples run as written: leaving request defaults out, and reading the installed
modules' version."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(r"^project\(quorvane_native VERSION ([0-9.]+)\b",
                    (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"), re.M).group(1)


def readme_example(heading):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index(f"## {heading}\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_request_defaults_left_out(staged_modules):
    namespace = {}
    exec(compile(readme_example("The request body: defaults, and leaving one out"), "README.md", "exec"),
         namespace)
    assert namespace["payload"] == {
        "model": "o4-mini",
        "input": [{"role": "user", "content": "Hi"}],
        "instructions": "Be brief.",
        "stream": True,
    }


def test_reasoning_request(staged_modules):
    namespace = {}
    for heading in ("The request body: defaults, and leaving one out", "Asking a reasoning model to think"):
        exec(compile(readme_example(heading), "README.md", "exec"), namespace)
    payload = namespace["payload"]
    assert list(payload)[-3:] == ["stream_options", "reasoning", "store"]
    assert payload["reasoning"] == {"effort": "high", "summary": "detailed"} and payload["store"] is False


def test_outcomes_decided_without_the_text(staged_modules):
    namespace = {}
    exec(compile(readme_example("Outcomes of a streamed turn"), "README.md", "exec"), namespace)
    next_step = namespace["next_step"]
    zero = {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
    cases = {"stop": "done", "tool_calls": "done", "max_output_tokens": "ask to continue",
             "rate_limit_exceeded": "retry", "stream_ended": "retry", "insufficient_quota": "report",
             "not_event_stream": "report", "": "report"}
    for outcome, step in cases.items():
        last = ({"_finish_reason": outcome, "_usage": zero} if outcome in ("stop", "tool_calls") else
                {"_finish_reason": "error", "_usage": zero, "_error": "text", "_error_code": outcome})
        assert next_step(last) == step, outcome


def test_ticket_record_leaves_the_conversation_out(staged_modules):
    namespace = {}
    exec(compile(readme_example("Diagnostics"), "README.md", "exec"), namespace)
    debug = {"turn": 7, "body": b"{...}", "payload": {"model": "m", "input": ["secret"]}, "size": 5, "url": "u",
             "timestamp": 1.0, "usage": {"total_tokens": 3}, "raw_sse_count": 2, "raw_sse_tail": ["secret"]}
    record = namespace["ticket_record"](debug)
    assert "secret" not in repr(record)
    assert record == {"turn": 7, "size": 5, "url": "u", "timestamp": 1.0, "usage": {"total_tokens": 3},
                      "raw_sse_count": 2, "model": "m"}


def test_version_read_from_the_installed_files(staged_modules):
    namespace = {}
    exec(compile(readme_example("Which build is installed, and upgrading"), "README.md", "exec"), namespace)
    native_version = namespace["native_version"]
    assert [native_version(m.__name__) for m in staged_modules] == [VERSION] * 3
    assert native_version("json") is None  # a module of another origin carries no version text
