"""Keeps the freezer hooks true (tests/ is put on sys.path by conftest.py).

A hook names the modules a compiled module imports at run time, which the freezer cannot find by
itself. `imports_of` runs a workload in a fresh interpreter (tests/import_recorder.py) and returns
what the compiled code imported while the workload called it; `missing_from_hook` lists those that
the staged hook does not name.
"""
import os
import runpy
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

STAGE = Path(os.environ.get("QUORVANE_STAGE", Path(__file__).resolve().parents[1] / "build" / "stage")).absolute()
HOOKS = STAGE / "pyinstaller-hooks"
RECORDER = Path(__file__).resolve().with_name("import_recorder.py")


def hook_imports(module_name):
    """hiddenimports of the staged hook of `module_name`."""
    path = HOOKS / ("hook-%s.py" % module_name)
    assert path.is_file(), "hook not staged: %s" % path
    return list(runpy.run_path(str(path))["hiddenimports"])


def imports_of(workload, work_dir, paths=(), env=None, timeout=120):
    """Module names (in first-import order) that compiled code imported while `workload` ran.

    `workload` is Python source run as the main script of `python -I -S` in `work_dir`, with `paths`,
    the staging tree and the venv's site-packages on sys.path; it must import nothing but the module
    under test (its parameters are best written into the source). `sys` is bound for it. `env` is
    added to the inherited environment."""
    work_dir = Path(work_dir)
    script = work_dir / "workload.py"
    script.write_text(textwrap.dedent(workload), encoding="utf-8")
    out = work_dir / "imported.txt"
    full_env = dict(os.environ)
    full_env.update(env or {})
    # -I ignores PYTHONPATH: where the packages come from it (the Windows run), its entries are named too
    inherited = [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    search = [str(p) for p in paths] + [str(STAGE), sysconfig.get_paths()["purelib"]] + inherited
    done = subprocess.run([sys.executable, "-I", "-S", str(RECORDER), str(out), str(script), *search],
                          cwd=str(work_dir), env=full_env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout)
    assert done.returncode == 0, "workload failed:\n" + done.stdout + done.stderr
    lines = out.read_text(encoding="utf-8").splitlines()
    assert lines[-1:] == ["# done"], lines
    return lines[:-1]


def missing_from_hook(module_name, imported):
    """The imported modules that the hook of `module_name` does not name. The module itself, its
    parent packages and the modules built into the interpreter (always there, frozen or not; the
    interpreter's own C code imports some of them) are left out; a package counts as named when one
    of its submodules is."""
    named = hook_imports(module_name)
    own = module_name.split(".")
    own = {".".join(own[:i]) for i in range(1, len(own) + 1)}
    return [m for m in imported
            if m not in own and m not in sys.builtin_module_names and not any(n == m or n.startswith(m + ".") for n in named)]


def assert_hook_complete(module_name, imported):
    missing = missing_from_hook(module_name, imported)
    assert missing == [], ("pyinstaller-hooks/hook-%s.py does not name %s, which the module imported at run time "
                           "(all it imported: %s)" % (module_name, ", ".join(missing), ", ".join(imported)))
