"""Plain-Python renderings of the rules that are short enough to state, as the README, CHANGELOG and
docstrings give them. The fuzz targets compare each compiled function with its rendering here; when a
rule changes, its rendering here is the one place to change with it.
"""
import json

# ---- pennock -------------------------------------------------------------------------------------------


def is_app_process(name, cmdline, app_dir, cwd, ospath, os_name):
    """_is_app_process on a process whose info holds `name` and `cmdline`; `cwd()` answers the live
    query; `ospath` and `os_name` are the tray's os.path and os.name. Where os.name is "nt", texts are
    compared lower-cased with "/" for "\\". The command line is ours when one argument is the folder (any
    slash form, trailing separators dropped), a separator and the script; otherwise its last argument
    must name the script and the working directory be the folder or below it; a process that vanishes
    or is protected meanwhile is not one."""
    if not name or "python" not in name.lower():
        return False
    args = cmdline or []
    nt = os_name == "nt"

    def fold(text):
        return text.lower().replace("\\", "/") if nt else text

    if "quorvane_server.py" not in fold(" ".join(args)):
        return False
    d = str(app_dir)
    forms = [fold(d)] if nt else [d, d.replace("\\", "/"), d.replace("/", "\\")]
    wanted = {f.rstrip("/\\") + sep + "quorvane_server.py" for f in forms for sep in "/\\"}
    if any(isinstance(a, str) and fold(a) in wanted for a in args):
        return True
    if len(args) < 2 or fold(ospath.basename(args[-1])) != "quorvane_server.py":
        return False
    import psutil

    try:
        c = fold(str(cwd())).rstrip("/\\")
    except (psutil.NoSuchProcess, psutil.AccessDenied):
        return False
    dd = fold(d).rstrip("/\\")
    return c == dd or c.startswith((dd + "/", dd + "\\"))


def port_from(env_value, dotenv_text):
    """_read_port_from_env with QUORVANE_PORT = env_value (None: unset) and a .env holding dotenv_text
    (None: no file; bytes: the file's raw bytes)."""
    text = (env_value or "").strip()
    if text:
        try:
            return int(text)
        except ValueError:
            pass
    if dotenv_text is None:
        return 12345
    try:
        # a leading byte-order mark is not part of the first line
        raw = dotenv_text if isinstance(dotenv_text, str) else dotenv_text.decode("utf-8-sig")
        # text mode: universal newlines
        for line in raw.replace("\r\n", "\n").replace("\r", "\n").split("\n"):
            line = line.strip()
            if line.startswith("QUORVANE_PORT="):
                return int(line.split("=", 1)[1].strip())
    except Exception:  # noqa: BLE001 - the rule: any failure of the file gives the default
        return 12345
    return 12345


def run_value(path):
    """The Run value stored for a command path: double-quoted when it holds whitespace and is not quoted."""
    if any(ch.isspace() for ch in path) and not (len(path) >= 2 and path[0] == '"' and path[-1] == '"'):
        return f'"{path}"'
    return path


# ---- routes.mossgate -----------------------------------------------------------------------------------


def build_endpoint(api_base, headers, free_api_base, attribution):
    """(url, headers) of build_endpoint: the base without trailing slashes, "/chat/completions" after a
    "/v1" end, else "/v1/chat/completions"; the caller's headers, the attribution headers over them, and
    the caller's credentials (Authorization, Api-Key, X-Api-Key, Cookie; names as str or bytes, in any
    letter case) removed."""
    base = (api_base if api_base else free_api_base).rstrip("/")
    url = base + ("/chat/completions" if base.endswith("/v1") else "/v1/chat/completions")
    out = dict(headers) if headers else {}
    out.update(attribution)
    credentials = {"authorization", "api-key", "x-api-key", "cookie"}
    for k in list(out):
        if isinstance(k, str) and str.lower(k) in credentials:
            del out[k]
        elif isinstance(k, bytes) and bytes.lower(k).decode("latin-1") in credentials:
            del out[k]
    return url, out


def resolve_index(model_index, base, rows):
    """The catalog row number resolve_free_model picks for model_index, or None."""
    try:
        idx = int(model_index)
    except (TypeError, ValueError):
        return None
    if idx < base or idx - base >= rows:
        return None
    return idx - base


# ---- routes.veldrift: results and requests -------------------------------------------------------------


def _or(value, default):
    return value if value else default


def usage_details(u):
    """The usage details in Chat Completions' names: cached and reasoning token counts that the
    endpoint gives as ints (Responses' or Chat Completions' names), each after the three counts."""
    out = {}
    for out_key, names, key in (("prompt_tokens_details", ("input_tokens_details", "prompt_tokens_details"), "cached_tokens"),
                                ("completion_tokens_details", ("output_tokens_details", "completion_tokens_details"),
                                 "reasoning_tokens")):
        for name in names:
            details = u.get(name)
            if isinstance(details, dict):
                n = details.get(key)
                if isinstance(n, int) and not isinstance(n, bool):
                    out[out_key] = {key: n}
                    break
    return out


def normalize_response(resp):
    """normalize_response on a decoded JSON reply (a part's text: "text", else "output_text", else
    "refusal", which also goes into the message's "refusal"; usage details after the counts)."""
    if not isinstance(resp, dict) or "choices" in resp:
        return resp
    texts, refusals, calls = [], [], []
    for item in _or(resp.get("output", []), []):
        if not isinstance(item, dict):
            continue
        kind = item.get("type", "")
        if kind == "message":
            for part in _or(item.get("content", []), []):
                if isinstance(part, dict):
                    text = part.get("text") or part.get("output_text")
                    refused = not text
                    if refused:
                        text = part.get("refusal")
                    if text:
                        texts.append(text)
                        if refused:
                            refusals.append(text)
        elif kind == "function_call":
            calls.append({"id": _or(item.get("call_id"), _or(item.get("id", ""), "")), "type": "function",
                          "function": {"name": _or(item.get("name", ""), ""),
                                       "arguments": _or(item.get("arguments", ""), "")}})
    message = {"role": "assistant", "content": "".join(texts)}
    if refusals:
        message["refusal"] = "".join(refusals)
    if calls:
        message["tool_calls"] = calls
    return {"id": resp.get("id", ""), "object": "chat.completion", "model": resp.get("model", ""),
            "choices": [{"index": 0, "message": message, "finish_reason": "tool_calls" if calls else "stop"}],
            "usage": usage_of(resp)}


def normalize_content(content, text_type):
    """_normalize_content."""
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = []
        for el in content:
            if isinstance(el, str):
                parts.append({"type": text_type, "text": el})
            elif isinstance(el, dict):
                kind = el.get("type")
                if kind == "text":
                    parts.append({"type": text_type, "text": el.get("text", "")})
                elif kind in ("image_url", "input_image", "output_image"):
                    src = el.get("image_url") or el.get("image") or {}
                    url = (src.get("url", "") or "") if isinstance(src, dict) else src if isinstance(src, str) else ""
                    if url:
                        parts.append({"type": "input_image", "image_url": url})
                else:
                    text = el.get("text") or el.get("output_text") or ""
                    if text:
                        parts.append({"type": text_type, "text": text})
        return parts
    return str(content) if content else ""


def convert_tools(tools):
    """convert_tools."""
    out = []
    for tool in tools or []:
        if not isinstance(tool, dict) or tool.get("type") != "function":
            continue
        fn = tool.get("function", {})
        if not fn.get("name"):
            continue
        out.append({"type": "function", "name": fn.get("name"), "description": fn.get("description", ""),
                    "parameters": fn.get("parameters", {"type": "object", "properties": {}}), "strict": False})
    return out


def convert_messages(messages):
    """convert_messages."""
    instructions, items = [], []
    for m in messages:
        role, content = m.get("role", ""), m.get("content", "")
        if role in ("system", "developer"):
            if isinstance(content, str):
                if content.strip():
                    instructions.append(content)
            elif isinstance(content, list):
                for el in content:
                    if isinstance(el, dict):
                        text = el.get("text") or el.get("output_text") or ""
                        if text:
                            instructions.append(text)
        elif role == "user":
            items.append({"role": "user", "content": normalize_content(content, "input_text")})
        elif role == "assistant":
            calls = m.get("tool_calls") or []
            if content:
                items.append({"role": "assistant", "content": normalize_content(content, "output_text")})
            for tc in calls:
                fn = tc.get("function", {}) if isinstance(tc, dict) else {}
                items.append({"type": "function_call", "call_id": tc.get("id", "") or "",
                              "name": fn.get("name", "") or "", "arguments": fn.get("arguments", "") or ""})
        elif role == "tool":
            out = content if isinstance(content, str) else json.dumps(content, ensure_ascii=False)
            items.append({"type": "function_call_output", "call_id": m.get("tool_call_id", "") or "", "output": out})
    return ("\n\n".join(instructions) if instructions else None), items


def build_payload(messages, config, tools=None, tool_choice=None, stream=False, max_tokens=None,
                  temperature=None, skip_tool_choice=False):
    """build_payload."""
    model = config.get("model", "gpt-4o")
    if temperature is None:
        temperature = config.get("temperature", 0.7)
    if max_tokens is None:
        max_tokens = config.get("max_tokens", 50000)
    instructions, items = convert_messages(messages)
    payload = {"model": model, "input": items, "max_output_tokens": max_tokens}
    if instructions:
        payload["instructions"] = instructions
    if temperature is not None:
        payload["temperature"] = temperature
    if stream:
        payload["stream"] = True
        payload["stream_options"] = {"include_usage": True}
    if tools:
        payload["tools"] = convert_tools(tools)
    if not skip_tool_choice and tool_choice is not None:
        payload["tool_choice"] = tool_choice
    effort = config.get("reasoning_effort")
    if effort:
        payload["reasoning"] = {"effort": effort, "summary": "auto"}
    return payload


# ---- routes.veldrift: the stream's end --------------------------------------------------------------------


def is_event_stream(content_type):
    media = content_type.split(";", 1)[0].strip()
    return media.lower() == "text/event-stream" and media.isascii()


def cut_off(content_type):
    """(_error, _error_code) of a reply that ends without a closing event (content_type None: no header)."""
    if content_type is not None and not is_event_stream(str(content_type)):
        return f"Responses API reply is not an event stream (Content-Type: {content_type})", "not_event_stream"
    return "Responses API stream ended before response.completed", "stream_ended"


def usage_of(response):
    """The usage of a response-level mapping: normalize_response's, and the finish and failure deltas'."""
    u = _or(response.get("usage", {}), {})
    p = _or(u.get("input_tokens", 0), _or(u.get("prompt_tokens", 0), 0))
    c = _or(u.get("output_tokens", 0), _or(u.get("completion_tokens", 0), 0))
    t = u.get("total_tokens", 0)
    return {"prompt_tokens": p, "completion_tokens": c, "total_tokens": t if t else p + c, **usage_details(u)}


def _code_text(v):
    return v if isinstance(v, str) and v else None


def _error_code(err):
    if not isinstance(err, dict):
        return ""
    return _code_text(err.get("code")) or _code_text(err.get("type")) or ""


def failure(event_type, data):
    """(_error, _usage, _error_code) of a failure event (response.failed / response.incomplete / error)."""
    response = _or(data.get("response", {}), {})
    if event_type == "error":
        detail = data.get("message")
        err = data.get("error")
        if not detail:
            detail = (err.get("message", "") or "") if isinstance(err, dict) else (str(err) if err else "")
        code = _code_text(data.get("code")) or _error_code(err)
    else:
        err = data.get("error", {})
        if not err:
            err = _or(response.get("error", {}), {})
        detail = err.get("message", "") if isinstance(err, dict) else str(err)
        if not detail:
            detail = data.get("incomplete_details", "")
            if not detail:
                detail = _or(response.get("incomplete_details", ""), "")
        if event_type == "response.failed":
            code = _error_code(err)
        else:
            details = data.get("incomplete_details") or response.get("incomplete_details")
            code = (_code_text(details.get("reason")) if isinstance(details, dict) else None) or ""
    return f"Responses API {event_type}: {detail}", usage_of(response), code
