import inspect

import pytest

# Every callable whose docstring is open carries a text signature, so inspect.signature() and help()
# show its parameters. The callables whose __doc__ is fixed with its own signature line (log, the service
# control functions, main, stream_raw) keep it; their exact texts are checked with their modules.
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
