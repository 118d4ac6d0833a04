"""`make run HOST=<folder>`: the tray runs on a host application folder of one's own. The script's
desktop branch is taken (DISPLAY set) with a recording interpreter in place of the tray's, so the test
sees where the modules were staged and where and how the tray would start, without a desktop."""
import os
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage")).absolute()
SCRIPT = ROOT / "scripts" / "run-demo.sh"

pytestmark = pytest.mark.skipif(os.name == "nt", reason="make run is the Linux desktop run")


def run_demo(tmp_path, *args):
    record = tmp_path / "record.txt"
    python = tmp_path / "python3.12"  # stands in for the host's interpreter
    python.write_text('#!/bin/sh\n{ pwd; printf "%s\\n" "$@"; ls -A; ls routes; } > "$RECORD"\n')
    python.chmod(0o755)
    env = dict(os.environ, DISPLAY=":97", HOST_PYTHON=str(python), RECORD=str(record), RUN_DEMO_LIFETIME="60")
    env.pop("LD_PRELOAD", None)  # the sanitizer runtime stays out of bash and coreutils
    done = subprocess.run(["bash", str(SCRIPT), str(STAGE), *args], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    return done, record.read_text().splitlines() if record.exists() else None


def test_stages_into_and_runs_in_the_given_host_folder(tmp_path):
    host = tmp_path / "my host"
    host.mkdir()
    (host / "quorvane_server.py").write_text("# the host's own service\n")
    (host / "app.cfg").write_text("kept\n")
    done, record = run_demo(tmp_path, "my host")  # a relative folder, with a blank in its name
    assert done.returncode == 0, done.stdout + done.stderr
    assert f"modules staged into the host application {host}" in done.stdout
    cwd, option, code, *listing = record
    assert (cwd, option, code) == (str(host), "-c", "import pennock; pennock.main()")
    staged = {p.name for p in STAGE.iterdir()} | {p.name for p in (STAGE / "routes").iterdir()}
    assert staged <= set(listing)
    assert {"quorvane_server.py", "app.cfg"} <= set(listing)  # the host's own files stay


@pytest.mark.parametrize("setup, said", [
    (lambda host: None, "does not exist"),
    (lambda host: host.mkdir(), "has no quorvane_server.py"),
], ids=["missing folder", "no service script"])
def test_refuses_a_folder_that_is_no_host(tmp_path, setup, said):
    host = tmp_path / "host"
    setup(host)
    done, record = run_demo(tmp_path, str(host))
    assert done.returncode == 2 and said in done.stderr, done.stdout + done.stderr
    assert record is None


def test_make_run_passes_host_and_interpreter(tmp_path):
    done = subprocess.run(["make", "-n", "run", "HOST=/srv/my host", "HOST_PYTHON=/opt/py/bin/python3.12"],
                          cwd=ROOT, capture_output=True, text=True, timeout=60)
    line = next(l for l in done.stdout.splitlines() if "run-demo.sh" in l)
    assert line.startswith('HOST_PYTHON="/opt/py/bin/python3.12" bash scripts/run-demo.sh ')
    assert line.endswith(' "/srv/my host"')
