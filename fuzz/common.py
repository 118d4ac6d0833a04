"""What every fuzz target shares: the staged modules of the fuzzing build, the entry point (a campaign
under atheris, or a plain replay of saved inputs), and the property checks that are not one function's
rule: no SystemError, argument reference counts unchanged, no growth over repeats.

A target is `python fuzz/<name>.py [libFuzzer flags] [corpus dirs or input files]` under the preloaded
runtime (`make fuzz`, `make fuzz-smoke`, `make fuzz-repro`); `--replay FILE_OR_DIR...` runs the inputs
once each without atheris (the coverage build uses it).
"""
import math
import os
import sys
import tracemalloc
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STAGE = Path(os.environ.get("QUORVANE_STAGE") or ROOT / "build-fuzz" / "stage")
if str(STAGE) not in sys.path:
    sys.path.insert(0, str(STAGE))
# pystray needs a display unless its backend is the dummy one; the tray is not what is fuzzed.
os.environ.setdefault("PYSTRAY_BACKEND", "dummy")

sys.setrecursionlimit(max(sys.getrecursionlimit(), 3000))


class PropertyFailure(AssertionError):
    """A documented property does not hold for this input."""


def check(cond, what, *details):
    if not cond:
        raise PropertyFailure(what + ("".join("\n  " + repr(d)[:2000] for d in details)))


def no_system_error(exc):
    """SystemError means a C function returned an error without setting one (or the reverse)."""
    check(not isinstance(exc, SystemError), "SystemError out of compiled code", exc)


def calling(fn, *args, **kwargs):
    """(result, None) or (None, exception); an exception of the Exception family is a value here, never
    SystemError."""
    try:
        return fn(*args, **kwargs), None
    except Exception as exc:  # noqa: BLE001 - every failure is examined by the caller
        no_system_error(exc)
        return None, exc


def same(a, b):
    """Equal values with equal types, dict key orders and NaN in the same places."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def leaves(obj, out=None, depth=0):
    """Every object reachable from obj through dicts, lists and tuples (obj included)."""
    if out is None:
        out = []
    out.append(obj)
    if depth < 50:
        if isinstance(obj, dict):
            for k, v in list(obj.items()):
                leaves(k, out, depth + 1)
                leaves(v, out, depth + 1)
        elif isinstance(obj, (list, tuple)):
            for v in list(obj):
                leaves(v, out, depth + 1)
    return out


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


def same_refcounts(objs, before, what):
    after = refcounts(objs)
    if after != before:
        bad = [(type(o).__name__, repr(o)[:80], b, a) for o, b, a in zip(objs, before, after) if a != b]
        raise PropertyFailure(f"{what}: reference counts of the arguments changed (type, value, before, after): {bad[:5]}")


# Growth over repeats: every GROWTH_EVERY-th input runs its call again under tracemalloc. Four more calls
# after two warm-up calls may keep less than GROWTH_LIMIT bytes; when they keep more, the interpreter's
# bounded caches (free lists, the standard library's caches: up to some 60 KB over several hundred
# calls) may be filling: up to five rounds of 200 calls and 8 measured ones follow, and the check fails
# only when every round keeps GROWTH_LIMIT bytes or more (a leak grows on, a cache stops).
GROWTH_EVERY = int(os.environ.get("QUORVANE_FUZZ_GROWTH_EVERY", "32"))
GROWTH_LIMIT = 2048
_inputs_seen = 0


def no_growth(fn, what, every=None):
    """every: this target's own default sampling (QUORVANE_FUZZ_GROWTH_EVERY overrides it)."""
    global _inputs_seen
    if every is not None and "QUORVANE_FUZZ_GROWTH_EVERY" not in os.environ:
        GROWTH = every
    else:
        GROWTH = GROWTH_EVERY
    _inputs_seen += 1
    if GROWTH <= 0 or _inputs_seen % GROWTH:
        return
    tracemalloc.start()
    try:
        fn()
        fn()
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(4):
            fn()
        end, _ = tracemalloc.get_traced_memory()
        for _ in range(5):  # a cache fills up within these rounds; a leak keeps growing
            if end - start < GROWTH_LIMIT:
                break
            for _ in range(200):
                fn()
            start, _ = tracemalloc.get_traced_memory()
            for _ in range(8):
                fn()
            end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    check(end - start < GROWTH_LIMIT, f"{what}: memory grows over repeats: {end - start} bytes kept by 8 calls")


def _inputs(paths):
    for p in map(Path, paths):
        if p.is_dir():
            yield from sorted(q for q in p.iterdir() if q.is_file())
        else:
            yield p


def main(test_one_input, dictionary=None):
    """Runs the target: `--replay PATH...` without atheris, else atheris with the given arguments."""
    argv = sys.argv[1:]
    if argv[:1] == ["--replay"]:
        n, failed = 0, []
        for path in _inputs(argv[1:]):
            n += 1
            try:
                test_one_input(path.read_bytes())
            except Exception as exc:  # noqa: BLE001 - counted and named; the replay goes on
                failed.append(f"{path}: {type(exc).__name__}: {str(exc)[:200]}")
        print(f"{Path(sys.argv[0]).name}: replayed {n} inputs, {len(failed)} failing", file=sys.stderr)
        for line in failed[:10]:
            print("  " + line, file=sys.stderr)
        return
    import atheris

    # libFuzzer starts itself again for -minimize_crash, -fork and -merge through the shell with its
    # argv[0]: make that the interpreter and this script.
    args = [f"{sys.executable} {Path(sys.argv[0]).resolve()}"]
    if dictionary and not any(a.startswith("-dict=") for a in argv):
        args.append(f"-dict={ROOT / 'fuzz' / dictionary}")
    atheris.Setup(args + argv, test_one_input)
    atheris.Fuzz()
