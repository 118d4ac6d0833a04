import inspect
import pydoc

import pytest

# Every callable carries a text signature, so inspect.signature() and help() show its parameters. Where the
# docstring is open, __doc__ starts with the description.
OPEN = [
    ("pennock", "_draw_icon_image", "(color='#4CAF50', size=64)"),
    ("pennock", "create_running_icon", "()"),
    ("pennock", "create_stopped_icon", "()"),
    ("pennock", "_start_inproc_server", "()"),
    ("pennock", "_stop_inproc_server", "()"),
    ("pennock", "check_autostart", "()"),
    ("pennock", "toggle_autostart", "()"),
    ("pennock", "TrayManager.__init__", "(self)"),
    ("pennock", "TrayManager._status_text", "(self)"),
    ("pennock", "TrayManager._autostart_text", "(self)"),
    ("pennock", "TrayManager.create_menu", "(self)"),
    ("pennock", "TrayManager._on_start", "(self, icon=None, item=None)"),
    ("pennock", "TrayManager._on_stop", "(self, icon=None, item=None)"),
    ("pennock", "TrayManager._on_open_ide", "(self, icon=None, item=None)"),
    ("pennock", "TrayManager._on_toggle_autostart", "(self, icon=None, item=None)"),
    ("pennock", "TrayManager._on_exit", "(self, icon=None, item=None)"),
    ("pennock", "TrayManager._update_status", "(self)"),
    ("pennock", "TrayManager._refresh_icon", "(self)"),
    ("pennock", "TrayManager._status_monitor", "(self)"),
    ("pennock", "TrayManager.run", "(self)"),
    ("routes.veldrift", "convert_messages", "(api_messages)"),
    ("routes.veldrift", "_normalize_content", "(content, text_type)"),
    ("routes.veldrift", "convert_tools", "(tools)"),
    ("routes.veldrift", "build_payload", "(api_messages, llm_config, tools=None, tool_choice=None, stream=False, "
                                         "max_tokens=None, temperature=None, skip_tool_choice=False)"),
    ("routes.veldrift", "normalize_response", "(resp)"),
    ("routes.veldrift", "_PostRedirectHandlerLocal.redirect_request", "(self, req, fp, code, msg, headers, newurl)"),
    ("routes.mossgate", "get_free_model_choices", "()"),
    ("routes.mossgate", "resolve_free_model", "(model_index, all_config=None)"),
    ("routes.mossgate", "build_endpoint", "(api_base, headers)"),
]

# Callables whose __doc__ is fixed with a signature line of its own: the text signature is kept apart from
# __doc__ (the "name(params)\n--\n\n" prefix of the C docstring), so __doc__ still starts with that line.
# Their exact texts are checked with their modules; log and main have short ones, checked here in full.
FIXED = [
    ("pennock", "log", "(message, level='INFO')",
     "log(str message: str, str level: str = 'INFO')\n\nLog message to console and file"),
    ("pennock", "main", "()", "main()"),
    ("pennock", "_read_port_from_env", "()", "_read_port_from_env() -> int\n\n"),
    ("pennock", "_check_port_listening", "()", "_check_port_listening() -> bool\n\n"),
    ("pennock", "_get_python_exe", "()", "_get_python_exe() -> str\n\n"),
    ("pennock", "_is_app_process", "(proc)", "_is_app_process(proc) -> bool\n\n"),
    ("pennock", "get_server_state", "()", "get_server_state() -> str\n\n"),
    ("pennock", "get_server_pid", "()", "get_server_pid() -> Optional[int]\n\n"),
    ("pennock", "kill_server_processes", "()", "kill_server_processes() -> int\n\n"),
    ("pennock", "start_server", "()", "start_server() -> bool\n\n"),
    ("pennock", "stop_server", "()", "stop_server() -> bool\n\n"),
    ("pennock", "restart_server", "()", "restart_server() -> bool\n\n"),
    ("pennock", "open_ide", "()", "open_ide()\n\nOpen IDE in default browser"),
    ("routes.veldrift", "stream_raw", "(url, headers, payload, debug_logger=None, *, timeout=300, opener=None, retries=0)",
     "stream_raw(url, headers, payload, debug_logger=None)\n\nPOST a streaming Responses API request and yield deltas.\n"),
]

# A method that needs its defining class reads its __doc__ as None under 3.12 (the interpreter's
# builtin_method type); its signature still works.
DOC_HIDDEN = {"_PostRedirectHandlerLocal.redirect_request"}


def lookup(modules, module_name, path):
    obj = {m.__name__: m for m in modules}[module_name]
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module_name, path, signature", OPEN, ids=[f"{m}.{p}" for m, p, _ in OPEN])
def test_open_docstrings_carry_the_signature(staged_modules, module_name, path, signature):
    fn = lookup(staged_modules, module_name, path)
    assert str(inspect.signature(fn)) == signature
    if path not in DOC_HIDDEN:
        # The signature line is not repeated in __doc__: it starts with the description.
        assert fn.__doc__ and fn.__doc__[0].isupper() and not fn.__doc__.startswith(fn.__name__)


@pytest.mark.parametrize("module_name, path, signature, doc", FIXED, ids=[f"{m}.{p}" for m, p, _, _ in FIXED])
def test_fixed_docstrings_keep_their_text_beside_the_signature(staged_modules, module_name, path, signature, doc):
    fn = lookup(staged_modules, module_name, path)
    assert str(inspect.signature(fn)) == signature
    assert "\n--\n" not in fn.__doc__
    if doc.endswith("\n"):
        assert fn.__doc__.startswith(doc)
    else:
        assert fn.__doc__ == doc


def test_help_shows_the_parameters(staged_modules):
    # pydoc takes the signature from __text_signature__ and prints __doc__ below it unchanged.
    pennock, veldrift, _ = staged_modules
    text = pydoc.render_doc(pennock.log, renderer=pydoc.plaintext)
    assert "log(message, level='INFO')\n    log(str message: str, str level: str = 'INFO')" in text
    text = pydoc.render_doc(veldrift.stream_raw, renderer=pydoc.plaintext)
    assert ("stream_raw(url, headers, payload, debug_logger=None, *, timeout=300, opener=None, retries=0)\n"
            "    stream_raw(url, headers, payload, debug_logger=None)\n") in text


def test_signatures_bind_as_the_functions_do(staged_modules):
    # The defaults the signature shows are the ones a call gets.
    pennock, veldrift, mossgate = staged_modules
    bound = inspect.signature(veldrift.build_payload).bind([], {})
    bound.apply_defaults()
    assert list(veldrift.build_payload(*bound.args, **bound.kwargs)) == list(veldrift.build_payload([], {}))
    picture = pennock._draw_icon_image()
    default = inspect.signature(pennock._draw_icon_image).parameters
    assert picture.size == (default["size"].default,) * 2
    assert picture.tobytes() == pennock._draw_icon_image(default["color"].default, default["size"].default).tobytes()
    with pytest.raises(TypeError):
        inspect.signature(mossgate.build_endpoint).bind("x")
    with pytest.raises(TypeError):
        mossgate.build_endpoint("x")


def test_bound_methods_drop_self(staged_modules):
    pennock, veldrift, _ = staged_modules
    manager = object.__new__(pennock.TrayManager)
    assert str(inspect.signature(manager._on_exit)) == "(icon=None, item=None)"
    handler = veldrift._PostRedirectHandlerLocal()
    assert str(inspect.signature(handler.redirect_request)) == "(req, fp, code, msg, headers, newurl)"


def test_module_docstrings(staged_modules):
    _, _, mossgate = staged_modules
    assert mossgate.__doc__.startswith("Free models of one OpenAI-compatible provider that needs no API key.\n")
