"""Runs a workload and records the modules that compiled code imported while it ran.

    python -I -S import_recorder.py OUT WORKLOAD [PATH...]

Run in a fresh interpreter without site (-S), so that next to nothing is loaded beforehand: the
PATH entries go first on sys.path, then WORKLOAD (a file of Python statements) runs. An import is
the workload's own when the nearest Python frame that asks for it, past the import machinery and
this file, is a line of the workload: Python code in other modules makes its imports from frames of
its own, and compiled code has no frames, so what an extension imports while the workload calls it
shows up as asked for by the workload's line. (So a workload calls every entry of the module from
its own lines, also those that other Python code calls back, such as a handler method.)
Two doors are watched:
  - builtins.__import__, through which every import statement and every PyImport_Import call of
    compiled code passes, also for modules that are loaded already;
  - a finder first on sys.meta_path, asked for every module that is not loaded yet (so also for
    the from-imports of compiled code that go straight to the import machinery).
OUT gets one module name a line (failed attempts included), then "# done" once WORKLOAD ended.
Nothing is imported here before the watch is on, except sys.
"""
import builtins
import sys

out_path, workload_path = sys.argv[1], sys.argv[2]
sys.path[:0] = sys.argv[3:]
sys.argv[:] = [workload_path]
HERE = __file__
asked = []          # (how, name): "import" and "find" name modules, "from" names that may be modules


def _asker(frame):
    while frame is not None and (frame.f_code.co_filename.startswith("<frozen importlib")
                                 or frame.f_code.co_filename == HERE):
        frame = frame.f_back
    return frame.f_code.co_filename if frame is not None else None


_original_import = builtins.__import__


def _watched_import(name, globals=None, locals=None, fromlist=(), level=0):
    if level == 0 and _asker(sys._getframe(1)) == workload_path:
        asked.append(("import", name))
        asked.extend(("from", name + "." + item) for item in fromlist or ())
    return _original_import(name, globals, locals, fromlist, level)


class _Watch:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if _asker(sys._getframe(1)) == workload_path:
            asked.append(("find", name))
        return None


if sys.platform == "win32":
    # A message box would wait for a click that never comes: it answers at once. (ctypes is loaded
    # before the watch, but an import of it by compiled code still passes builtins.__import__.)
    import ctypes
    ctypes.windll.user32.MessageBoxW = lambda *args: 1

builtins.__import__ = _watched_import
sys.meta_path.insert(0, _Watch)
with open(workload_path, encoding="utf-8") as f:
    source = f.read()
try:
    exec(compile(source, workload_path, "exec"), {"__name__": "__main__", "__file__": workload_path, "sys": sys})
finally:
    sys.meta_path.remove(_Watch)
    builtins.__import__ = _original_import
    names = []
    for how, name in asked:
        if how == "from" and name not in sys.modules:
            continue            # an attribute of the module, not a submodule
        if name not in names:
            names.append(name)
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("".join(n + "\n" for n in names) + "# done\n")
