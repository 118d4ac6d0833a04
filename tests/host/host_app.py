"""A typed host application: calls every public function of the three modules the way the host does.

The suite only type-checks it (mypy --strict against the staged stubs); nothing here runs.
"""
from __future__ import annotations

import threading
import urllib.request
from typing import Any

import pennock
from routes import mossgate, veldrift


def tray() -> None:
    pennock.log("starting")
    pennock.log("disk full", level="WARN")
    state: str = pennock.get_server_state()
    pid: int | None = pennock.get_server_pid()
    if state == "running" and pid is not None:
        pennock.log(f"service {pid} on port {pennock.SERVICE_PORT}")
    killed: int = pennock.kill_server_processes()
    ok: bool = pennock.start_server() and pennock.stop_server() and pennock.restart_server()
    pennock.open_ide()
    enabled: bool = pennock.check_autostart() or pennock.toggle_autostart()
    pennock.log(f"{killed} {ok} {enabled} {pennock.LOG_FILE.name}")
    size = pennock.create_running_icon().size + pennock.create_stopped_icon().size
    pennock.log(str(size))
    manager = pennock.TrayManager()
    manager._on_exit()
    if manager.running:
        manager.run()
    pennock.main()


def chat_turn(url: str, api_key: str) -> tuple[str, list[dict[str, str]], str]:
    messages: list[dict[str, Any]] = [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"}]
    tools = [{"type": "function", "function": {"name": "read_file", "description": "", "parameters": {}}}]
    instructions, items = veldrift.convert_messages(messages)
    flat = veldrift.convert_tools(tools)
    payload = veldrift.build_payload(messages, {"model": "gpt-4o"}, tools=tools, tool_choice="auto", stream=True)
    assert payload["input"] == items and payload.get("instructions") == instructions and payload.get("tools") == flat
    text, reasoning, finish = "", "", ""
    refused = False
    calls: dict[int, dict[str, str]] = {}
    debug: dict[str, Any] = {}
    headers = {"Authorization": f"Bearer {api_key}"}
    opener = urllib.request.build_opener(veldrift._PostRedirectHandlerLocal)
    stream = veldrift.stream_raw(url, headers, payload, debug_logger=debug, timeout=60, opener=opener, retries=2)
    deadline = threading.Timer(600, stream.close)  # a turn's total deadline; a Stop button calls stream.close too
    deadline.start()
    for delta in stream:
        if "content" in delta:
            text += delta["content"]
            refused = refused or delta.get("_refusal", False)
        elif "reasoning_content" in delta:
            if delta.get("_reasoning_kind") == "summary":
                reasoning += delta["reasoning_content"]
        elif "tool_calls" in delta:
            for call in delta["tool_calls"]:
                entry = calls.setdefault(call["index"], {"id": "", "name": "", "arguments": ""})
                entry["id"] = entry["id"] or call["id"]
                entry["name"] = entry["name"] or call["function"]["name"]
                entry["arguments"] += call["function"]["arguments"]
        elif "_error" in delta:
            code: str = delta["_error_code"]
            if code == "max_output_tokens":
                finish = "length"
                continue
            raise RuntimeError(f"{code}: {delta['_error']}")
        else:
            finish = delta["_finish_reason"]
            used: int = delta["_usage"]["total_tokens"]
            cached: int = delta["_usage"].get("prompt_tokens_details", {"cached_tokens": 0})["cached_tokens"]
            assert used >= cached >= 0
    deadline.cancel()
    if refused:
        finish = "refusal"
    return text, [calls[i] for i in sorted(calls)], finish


def reasoning_model_payload(messages: list[dict[str, Any]]) -> veldrift._ResponsesRequest:
    # The README's way to leave defaults out: no temperature, no output cap, no stream_options.
    payload = veldrift.build_payload(messages, {"model": "o-mini", "temperature": None}, stream=True)
    del payload["max_output_tokens"]
    payload.pop("stream_options", None)
    payload["store"] = False
    payload["include"] = ["reasoning.encrypted_content"]
    payload["reasoning"] = {"effort": "high", "summary": "detailed"}
    return payload


def plain_turn(reply: dict[str, Any] | None) -> str:
    unchanged: None = veldrift.normalize_response(None)
    assert unchanged is None
    if reply is None:
        return ""
    result = veldrift.normalize_response(reply)
    message = result["choices"][0]["message"]
    content: str = message["content"]
    if "refusal" in message:
        return f"refused: {message['refusal']}"
    for call in message.get("tool_calls", []):
        content += f"\n{call['id']}: {call['function']['name']}({call['function']['arguments']})"
    finish: str = result["choices"][0]["finish_reason"]
    used: int = result["usage"]["total_tokens"]
    return f"{content} [{finish}, {used} tokens]"


def use_proxy(proxy: str) -> None:
    # The opener stream_raw looks up at each call; the host rebinds it to route through a proxy.
    veldrift._urllib_opener_local = urllib.request.build_opener(
        veldrift._PostRedirectHandlerLocal, urllib.request.ProxyHandler({"https": proxy}))


def free_models(picked: int, settings: dict[str, Any]) -> tuple[str, dict[str, str]] | None:
    for choice in mossgate.get_free_model_choices():
        if choice["max_context"] >= 200000:
            pennock.log(choice["name"])
    config = mossgate.resolve_free_model(picked, settings)
    if config is None:
        return None
    prompt: str | None = config.get("system_prompt")
    pennock.log(f"{config['model']} {prompt!r}")
    return mossgate.build_endpoint(config["api_base"], {"Authorization": "Bearer none"})
