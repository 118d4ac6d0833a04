"""Source-mode service state query against the floor: a plain loop over psutil.process_iter.

Starts a few hundred idle `sleep` children so the process table is realistically full, loads the built
module from the staging tree into a temporary application folder, and times, interleaved:
  - one get_server_state() against one floor loop (process_iter with "pid", "name", "cmdline", "cwd");
  - a refresh-sized batch, get_server_state() + get_server_pid() (what one tray refresh asks while the
    service runs), against two floor loops.
No service runs, so every query walks the whole table. Prints the medians and their ratios.

    QUORVANE_STAGE=build/stage .venv/bin/python bench/bench_server_state.py [children] [rounds]
"""
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import psutil

ATTRS = ["pid", "name", "cmdline", "cwd"]


def floor_loop():
    for proc in psutil.process_iter(ATTRS):
        pass


def load_module(app_dir):
    stage = Path(os.environ.get("QUORVANE_STAGE", Path(__file__).resolve().parents[1] / "build" / "stage"))
    built = sorted(stage.glob("pennock.*.so")) + sorted(stage.glob("pennock.*.pyd"))
    if not built:
        sys.exit(f"built pennock module not found in {stage}")
    target = app_dir / built[0].name
    shutil.copyfile(built[0], target)
    os.environ.setdefault("PYSTRAY_BACKEND", "dummy")
    spec = importlib.util.spec_from_file_location("pennock", target)
    module = importlib.util.module_from_spec(spec)
    sys.modules["pennock"] = module
    spec.loader.exec_module(module)
    return module


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 40
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    children = [subprocess.Popen(["sleep", "600"], env=env) for _ in range(count)]
    try:
        with tempfile.TemporaryDirectory() as tmp:
            mod = load_module(Path(tmp))
            assert mod.get_server_state() == "stopped"

            def refresh():
                mod.get_server_state()
                mod.get_server_pid()

            def floor_twice():
                floor_loop()
                floor_loop()

            for fn in (floor_loop, mod.get_server_state, refresh):  # warm psutil's process cache
                fn()
            single, single_floor, batch, batch_floor = [], [], [], []
            for _ in range(rounds):
                single_floor.append(timed(floor_loop))
                single.append(timed(mod.get_server_state))
                batch_floor.append(timed(floor_twice))
                batch.append(timed(refresh))
            procs = len(psutil.pids())
            med = statistics.median
            print(f"processes on the machine: {procs} ({count} sleep children), {rounds} rounds, medians:")
            print(f"  get_server_state():                {med(single) * 1e3:8.2f} ms   floor {med(single_floor) * 1e3:8.2f} ms"
                  f"   ratio {med(single) / med(single_floor):.3f}")
            print(f"  refresh (state + pid):             {med(batch) * 1e3:8.2f} ms   floor {med(batch_floor) * 1e3:8.2f} ms"
                  f"   ratio {med(batch) / med(batch_floor):.3f}")
    finally:
        for child in children:
            child.kill()
        for child in children:
            child.wait()


if __name__ == "__main__":
    main()
