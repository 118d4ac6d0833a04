"""Real recorded Responses streams, replayed through the loopback server: the deltas must agree with
the stream's own final response (or its error)."""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import json
import random
from pathlib import Path

import pytest

import routes.veldrift as v
from sse_server import serve, sse  # noqa: F401  (serve is a fixture)

_CANDIDATES = [Path(__file__).resolve().parents[3] / "shared" / "corpus" / "responses-sse",
               Path("/work/shared/corpus/responses-sse")]
CORPUS = next((p for p in _CANDIDATES if p.is_dir()), None)
FILES = sorted(CORPUS.glob("*.sse")) if CORPUS else []
TERMINAL = {"response.completed", "response.failed", "response.incomplete", "error"}

pytestmark = pytest.mark.skipif(not FILES, reason="recorded streams not found beside the repository")


def data_texts(raw):
    """The data texts of the recording up to its final event, and that event."""
    texts = []
    for line in raw.decode("utf-8").splitlines():
        line = line.strip()
        if line.startswith("data:") and line[5:].strip() != "[DONE]":
            texts.append(line[5:].lstrip())
            data = json.loads(texts[-1])
            if data.get("type") in TERMINAL:
                return texts, data
    raise AssertionError("recording has no final event")


def merge(deltas):
    """(answer text, raw reasoning, summary text, calls, last delta); a refusal would be answer text."""
    text, reasoning, summary, calls = "", "", "", {}
    for d in deltas[:-1]:
        text += d.get("content", "")
        if d.get("_reasoning_kind") == "summary":
            summary += d["reasoning_content"]
        else:
            reasoning += d.get("reasoning_content", "")
        for entry in d.get("tool_calls", []):
            call = calls.setdefault(entry["index"], {"id": "", "name": "", "arguments": ""})
            call["id"] = entry["id"] or call["id"]
            call["name"] = entry["function"]["name"] or call["name"]
            call["arguments"] += entry["function"]["arguments"]
    return text, reasoning, summary, [calls[i] for i in sorted(calls)], deltas[-1]


def expected_from(final):
    if final["type"] == "error":
        zero = {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
        error = final["error"]
        return "", "", "", [], {"_finish_reason": "error", "_usage": zero,
                                "_error": "Responses API error: " + error["message"],
                                "_error_code": error.get("code") or error["type"]}
    output = final["response"]["output"]
    text = "".join(part["text"] for item in output if item["type"] == "message"
                   for part in item["content"] if part["type"] == "output_text")
    reasoning = "".join(part["text"] for item in output if item["type"] == "reasoning"
                        for part in item.get("content") or [] if part["type"] == "reasoning_text")
    # The summary text of the final reasoning items, its parts (within and across items) apart by a blank line.
    summary = "\n\n".join(part["text"] for item in output if item["type"] == "reasoning"
                              for part in item.get("summary") or [] if part["text"])
    calls = [{"id": item["call_id"], "name": item["name"], "arguments": item["arguments"]}
             for item in output if item["type"] == "function_call"]
    usage = final["response"]["usage"]
    expected_usage = {"prompt_tokens": usage["input_tokens"], "completion_tokens": usage["output_tokens"],
                      "total_tokens": usage["total_tokens"]}
    # Every recording that reports usage details reports both counts.
    if "input_tokens_details" in usage:
        expected_usage["prompt_tokens_details"] = {"cached_tokens": usage["input_tokens_details"]["cached_tokens"]}
        expected_usage["completion_tokens_details"] = {
            "reasoning_tokens": usage["output_tokens_details"]["reasoning_tokens"]}
    finish = {"_finish_reason": "tool_calls" if calls else "stop", "_usage": expected_usage}
    return text, reasoning, summary, calls, finish


@pytest.mark.parametrize("path", FILES, ids=[p.stem for p in FILES])
def test_recorded_stream(serve, path):
    raw = path.read_bytes()
    rnd = random.Random(path.name)
    chunks, pos = [], 0
    while pos < len(raw):  # boundaries anywhere: inside lines and inside characters
        size = rnd.randint(1, 3000)
        chunks.append(raw[pos:pos + size])
        pos += size
    server = serve(sse(*chunks))
    log = {}
    deltas = list(v.stream_raw(server.url(), {"Content-Type": "application/json"}, {"model": "m"}, log))
    texts, final = data_texts(raw)
    expected = expected_from(final)
    assert merge(deltas) == expected
    assert list(deltas[-1]) == list(expected[-1]) and list(deltas[-1]["_usage"]) == list(expected[-1]["_usage"])
    tail = {"raw_sse_count": min(len(texts), 10), "raw_sse_tail": [t[:500] for t in texts[-5:]]}
    if expected[-1]["_finish_reason"] == "error":
        assert log == tail
    else:
        assert log == {"usage": deltas[-1]["_usage"], **tail} and log["usage"] is deltas[-1]["_usage"]
