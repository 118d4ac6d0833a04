"""The type stubs staged beside the modules agree with the built modules, and a typed host passes
mypy --strict with them."""
import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
STAGE = Path(os.environ.get("QUORVANE_STAGE", HERE.parents[1] / "build" / "stage")).absolute()
MODULES = ["pennock", "routes.veldrift", "routes.mossgate"]
STUBS = {"pennock": STAGE / "pennock.pyi", "routes.veldrift": STAGE / "routes" / "veldrift.pyi",
         "routes.mossgate": STAGE / "routes" / "mossgate.pyi"}


def run_mypy_tool(args, tmp_path):
    """A mypy tool in a child interpreter: the stage on MYPYPATH and sys.path, caches under tmp_path."""
    config = tmp_path / "mypy.ini"
    config.write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\n", encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(STAGE), PYTHONPATH=str(STAGE), PYSTRAY_BACKEND="dummy")
    return subprocess.run([sys.executable, "-m", *args(config)], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=300)


def test_stubtest_agrees_with_the_built_modules(tmp_path):
    done = run_mypy_tool(lambda config: ["mypy.stubtest", *MODULES, "--mypy-config-file", str(config),
                                         "--allowlist", str(HERE / "stubtest-allowlist.txt")], tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def stub_names(tree):
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(t.id for t in node.targets)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names.update(a.asname for a in node.names if a.asname)
    return names


@pytest.mark.parametrize("module_name", MODULES)
def test_stubs_cover_every_name_the_module_binds(staged_modules, module_name):
    # stubtest reports missing public names only; the host also reaches the private ones (rebinding
    # _urllib_opener_local, reading _inproc_servers), so every bound name, classes' methods included,
    # must be in the stub.
    module = {m.__name__: m for m in staged_modules}[module_name]
    tree = ast.parse(STUBS[module_name].read_text(encoding="utf-8"))
    bound = {n for n in vars(module) if not (n.startswith("__") and n.endswith("__"))}
    assert bound - stub_names(tree) == set()
    for cls in (n for n in tree.body if isinstance(n, ast.ClassDef) and hasattr(module, n.name)):
        runtime = {n for n in vars(getattr(module, cls.name)) if not n.startswith("__") or n == "__init__"}
        assert runtime - stub_names(cls) == set(), cls.name


def test_typed_host_passes_strict_mypy(tmp_path):
    done = run_mypy_tool(lambda config: ["mypy", "--strict", "--config-file", str(config), str(HERE / "host_app.py")],
                         tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


MISUSES = [
    "pennock.log(1)",
    "pennock._draw_icon_image(size='big')",
    'veldrift.build_payload([], {})["choices"]',
    'next(veldrift.stream_raw("u", {}, {}))["content"]',
    'veldrift.stream_raw("u", {}, {}, None, 30)',
    'mossgate.resolve_free_model(900000)["model"]',
    "text: str = veldrift.convert_messages([])[0]",
    'veldrift.normalize_response({"output": []})["output"]',
    'count: str = veldrift.normalize_response({})["usage"]["total_tokens"]',
]


def test_stubs_catch_misuse(tmp_path):
    # The stubs are precise enough to stop wrong calls and unchecked reads, one error per line.
    host = tmp_path / "misuse.py"
    host.write_text("import pennock\nfrom routes import mossgate, veldrift\n" + "\n".join(MISUSES) + "\n",
                    encoding="utf-8")
    done = run_mypy_tool(lambda config: ["mypy", "--strict", "--config-file", str(config), str(host)], tmp_path)
    lines = {int(m) for m in re.findall(r"^.*misuse\.py:(\d+): error", done.stdout, re.M)}
    assert lines == set(range(3, 3 + len(MISUSES))), done.stdout
