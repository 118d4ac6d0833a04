"""The hosted Windows job (.github/workflows/windows.yml) is well-formed and does what it must."""
from pathlib import Path

import pytest
import yaml

WORKFLOW = Path(__file__).resolve().parents[2] / ".github" / "workflows" / "windows.yml"


@pytest.fixture(scope="module")
def job():
    doc = yaml.safe_load(WORKFLOW.read_text(encoding="utf-8"))
    assert set(doc[True]) >= {"push", "pull_request"}       # YAML 1.1 reads the key `on` as True
    (only,) = doc["jobs"].values()
    return only


def steps_running(job, text):
    return [s for s in job["steps"] if text in s.get("run", "")]


def test_runner_and_python(job):
    assert job["runs-on"] == "windows-latest"
    (setup,) = [s for s in job["steps"] if s.get("uses", "").startswith("actions/setup-python@")]
    assert str(setup["with"]["python-version"]) == "3.12"
    assert any(s.get("uses", "").startswith("actions/checkout@") for s in job["steps"])


def test_msvc_build(job):
    (configure,) = steps_running(job, "cmake -S . -B build")
    assert '-G "Visual Studio 17 2022"' in configure["run"] and "-A x64" in configure["run"]
    assert "-DPython_EXECUTABLE=" in configure["run"]
    (build,) = steps_running(job, "cmake --build build")
    assert "--config Release" in build["run"]
    (install,) = steps_running(job, "pip install")
    assert "-r requirements.txt" in install["run"]
    order = job["steps"].index
    assert order(install) < order(configure) < order(build)


@pytest.mark.parametrize("suite", ["tests/mossgate", "tests/veldrift", "tests/pennock", "tests/host/test_version.py"])
def test_suite_runs_on_the_build(job, suite):
    (step,) = steps_running(job, f"python -m pytest {suite}")
    assert step["env"]["QUORVANE_STAGE"].endswith("\\build\\stage")
    assert job["steps"].index(step) > job["steps"].index(steps_running(job, "cmake --build build")[0])
