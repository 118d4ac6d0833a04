import logging

import pytest

import routes.mossgate as mg
from support import PlainMapping

KEYS = ["name", "model", "provider", "api_type", "api_base", "api_key", "enabled", "modalities",
        "max_context", "max_tokens", "temperature", "free"]


def test_module_namespace_and_constants():
    names = [n for n in vars(mg) if not n.startswith("__")]
    assert names == ["log", "FREE_MODEL_BASE", "FREE_PROVIDER_TYPE", "FREE_API_BASE", "FREE_KEYLESS_PLACEHOLDER",
                     "FREE_ATTRIBUTION_HEADERS", "MOSSGATE", "get_free_model_choices", "resolve_free_model",
                     "build_endpoint"]
    assert mg.log is logging.getLogger("quorvane.mossgate")
    assert mg.FREE_MODEL_BASE == 900000 and mg.FREE_PROVIDER_TYPE == "opencode-free"
    assert mg.FREE_API_BASE.startswith("https://") and mg.FREE_API_BASE.endswith("/zen/v1")
    assert mg.FREE_KEYLESS_PLACEHOLDER == "mdgu-vcpmaig-nwyaxq-jnozc"
    assert list(mg.FREE_ATTRIBUTION_HEADERS) == ["HTTP-Referer", "X-Title"]
    assert mg.FREE_ATTRIBUTION_HEADERS["X-Title"] == "Quorvane"
    assert mg.MOSSGATE == [
        ("Hy3", "hy3-free", 192000),
        ("Laguna S 2.1", "laguna-s-2.1-free", 256000),
        ("Nemotron 3 Ultra", "nemotron-3-ultra-free", 192000),
        ("Nemotron 3.5 Lightning", "nemotron-3.5-lightning-free", 192000),
    ]
    for fn in (mg.get_free_model_choices, mg.resolve_free_model, mg.build_endpoint):
        assert fn.__module__ == "routes.mossgate"


def test_choices_shape_and_fresh_objects():
    choices = mg.get_free_model_choices()
    assert [c["model"] for c in choices] == [row[1] for row in mg.MOSSGATE]
    assert list(choices[1].items()) == [
        ("name", "Laguna S 2.1"), ("model", "laguna-s-2.1-free"), ("provider", "opencode-free"),
        ("api_type", "opencode-free"), ("api_base", mg.FREE_API_BASE), ("api_key", mg.FREE_KEYLESS_PLACEHOLDER),
        ("enabled", True), ("modalities", ["text"]), ("max_context", 256000), ("max_tokens", 16384),
        ("temperature", 0.7), ("free", True),
    ]
    again = mg.get_free_model_choices()
    assert again == choices and again is not choices
    assert again[0] is not choices[0] and again[0]["modalities"] is not choices[0]["modalities"]


@pytest.mark.parametrize("index, model", [
    (900000, "hy3-free"),
    ("900003", "nemotron-3.5-lightning-free"),
    (" 900002\n", "nemotron-3-ultra-free"),
    (900001.9, "laguna-s-2.1-free"),
    (True, None),          # int(True) == 1, far below the catalog
    (899999, None),
    (900004, None),
    (None, None),
    ("abc", None),
    ("9000.5", None),
    ([900000], None),
])
def test_resolve_index(index, model, caplog):
    caplog.set_level(logging.INFO, logger="quorvane.mossgate")
    cfg = mg.resolve_free_model(index)
    if model is None:
        assert cfg is None
        assert caplog.records == []
    else:
        assert list(cfg) == KEYS and cfg["model"] == model
        (rec,) = caplog.records
        assert rec.name == "quorvane.mossgate" and rec.levelno == logging.INFO
        assert rec.msg == "[FREE MODELS] resolved index %s -> %s" and rec.args == (int(float(index)), model)


Settings = PlainMapping


@pytest.mark.parametrize("all_config, prompt", [
    (None, KeyError),
    ({}, KeyError),
    ({"system_prompt": "Be brief."}, "Be brief."),
    ({"other": 1}, ""),
    ({"system_prompt": None}, None),
    (Settings(system_prompt="from mapping"), "from mapping"),
])
def test_resolve_system_prompt(all_config, prompt):
    cfg = mg.resolve_free_model(900003, all_config=all_config)
    if prompt is KeyError:
        assert list(cfg) == KEYS
    else:
        assert list(cfg) == KEYS + ["system_prompt"] and cfg["system_prompt"] == prompt


def test_resolve_returns_new_dicts_and_propagates_other_errors():
    first = mg.resolve_free_model(900000)
    first["model"] = "changed"
    first["modalities"].append("image")
    assert mg.resolve_free_model(900000)["model"] == "hy3-free"
    assert mg.resolve_free_model(900000)["modalities"] == ["text"]
    with pytest.raises(OverflowError):
        mg.resolve_free_model(float("inf"))
    with pytest.raises(AttributeError):
        mg.resolve_free_model(900000, all_config=["truthy without get"])


def test_module_constants_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(mg, "MOSSGATE", [("Only", "only-free", 1000)])
    monkeypatch.setattr(mg, "FREE_API_BASE", "https://elsewhere.invalid/zen/v1")
    (only,) = mg.get_free_model_choices()
    assert (only["name"], only["api_base"], only["max_context"]) == ("Only", "https://elsewhere.invalid/zen/v1", 1000)
    assert mg.resolve_free_model(900000)["model"] == "only-free"
    assert mg.resolve_free_model(900001) is None
    assert mg.build_endpoint("", None)[0] == "https://elsewhere.invalid/zen/v1/chat/completions"

    monkeypatch.setattr(mg, "FREE_MODEL_BASE", 10)
    assert mg.resolve_free_model(10)["model"] == "only-free"

    monkeypatch.setattr(mg, "get_free_model_choices", lambda: [{"model": "patched"}])
    assert mg.resolve_free_model(10) == {"model": "patched"}


@pytest.mark.parametrize("rows, error", [
    ([("a", "b")], "not enough values to unpack (expected 3, got 2)"),
    ([("a", "b", 1, 2)], "too many values to unpack (expected 3)"),
])
def test_bad_catalog_row_raises_value_error(monkeypatch, rows, error):
    monkeypatch.setattr(mg, "MOSSGATE", rows)
    with pytest.raises(ValueError, match=error.replace("(", r"\(").replace(")", r"\)")):
        mg.get_free_model_choices()


@pytest.mark.parametrize("api_base, url", [
    ("https://h.invalid/zen/v1", "https://h.invalid/zen/v1/chat/completions"),
    ("https://h.invalid/zen/v1/", "https://h.invalid/zen/v1/chat/completions"),
    ("https://h.invalid/zen/v1//", "https://h.invalid/zen/v1/chat/completions"),
    ("https://h.invalid", "https://h.invalid/v1/chat/completions"),
    ("https://h.invalid/v1beta", "https://h.invalid/v1beta/v1/chat/completions"),
    ("https://h.invalid/v1?x=1", "https://h.invalid/v1?x=1/v1/chat/completions"),
    (None, None),
    ("", None),
])
def test_build_endpoint_url(api_base, url):
    got, headers = mg.build_endpoint(api_base, None)
    assert got == (url or mg.FREE_API_BASE + "/chat/completions")
    assert headers == mg.FREE_ATTRIBUTION_HEADERS and headers is not mg.FREE_ATTRIBUTION_HEADERS


def test_build_endpoint_headers():
    # the keyless provider gets none of the caller's credentials, whatever their letter case
    caller = {"Authorization": "Bearer k", "authorization": "Bearer k", "X-Title": "Mine", "API-KEY": "k",
              "Accept": "text/plain", "x-api-key": "k", "X-Api-Key": "k", "Cookie": "s=1", "COOKIE": "s=1",
              "X-Api-Keys": "kept", "Api-Key-Hint": "kept"}
    snapshot = dict(caller)
    url, headers = mg.build_endpoint("https://h.invalid/v1", caller)
    assert caller == snapshot
    assert list(headers.items()) == [("X-Title", "Quorvane"), ("Accept", "text/plain"), ("X-Api-Keys", "kept"),
                                     ("Api-Key-Hint", "kept"),
                                     ("HTTP-Referer", mg.FREE_ATTRIBUTION_HEADERS["HTTP-Referer"])]
    assert mg.build_endpoint(None, {1: "x", b"X-API-KEY": "k", b"Accept": "y"})[1] == {
        1: "x", b"Accept": "y", **mg.FREE_ATTRIBUTION_HEADERS}
    # pairs are accepted like dict() accepts them; garbage is not
    assert mg.build_endpoint("https://h.invalid", [("A", "1")])[1]["A"] == "1"
    with pytest.raises((TypeError, ValueError)):
        mg.build_endpoint("https://h.invalid", 42)
    with pytest.raises(AttributeError):
        mg.build_endpoint(5, None)


@pytest.mark.parametrize("call, message", [
    (lambda: mg.get_free_model_choices(1), "get_free_model_choices() takes 0 positional arguments but 1 was given"),
    (lambda: mg.get_free_model_choices(x=1), "get_free_model_choices() got an unexpected keyword argument 'x'"),
    (lambda: mg.resolve_free_model(), "resolve_free_model() missing 1 required positional argument: 'model_index'"),
    (lambda: mg.resolve_free_model(1, 2, 3),
     "resolve_free_model() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: mg.resolve_free_model(1, model_index=1),
     "resolve_free_model() got multiple values for argument 'model_index'"),
    (lambda: mg.build_endpoint(), "build_endpoint() missing 2 required positional arguments: 'api_base' and 'headers'"),
    (lambda: mg.build_endpoint("x"), "build_endpoint() missing 1 required positional argument: 'headers'"),
    (lambda: mg.build_endpoint("x", None, url="y"), "build_endpoint() got an unexpected keyword argument 'url'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as exc:
        call()
    assert str(exc.value) == message


def test_keyword_arguments():
    assert mg.resolve_free_model(model_index=900002, all_config={"system_prompt": "s"})["system_prompt"] == "s"
    assert mg.build_endpoint(headers={}, api_base="https://h.invalid/v1")[0] == "https://h.invalid/v1/chat/completions"
