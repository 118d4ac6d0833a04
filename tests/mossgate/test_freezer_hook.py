"""The freezer hook of routes.mossgate names every module the catalog imports at run time."""
from freezer_hooks import assert_hook_complete, imports_of


def test_hook_names_every_run_time_import(tmp_path):
    imported = imports_of("""
        import routes.mossgate as mg
        choices = mg.get_free_model_choices()
        config = mg.resolve_free_model(mg.FREE_MODEL_BASE + 1, {"models": []})
        url, headers = mg.build_endpoint(mg.FREE_API_BASE, {"Authorization": "Bearer x"})
        assert choices and url.endswith("/chat/completions"), (choices, url)
    """, tmp_path)
    assert "logging" in imported
    assert_hook_complete("routes.mossgate", imported)
