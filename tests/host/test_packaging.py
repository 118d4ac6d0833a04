"""What the build gives the host: the installed tree, and the warning about placeholder deployment values."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage")).absolute()
TOOLS = Path(sys.executable).parent
CMAKE = shutil.which("cmake", path=str(TOOLS)) or shutil.which("cmake")


def run_cmake(*args):
    # cmake is not instrumented: leave the sanitizer runtime out of its environment.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    return subprocess.run([CMAKE, *args], capture_output=True, text=True, timeout=300, env=env)


def test_install_lays_down_modules_and_stubs(tmp_path):
    done = run_cmake("--install", str(STAGE.parent), "--prefix", str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    def shipped(root):
        return sorted(p.relative_to(root).as_posix() for p in root.rglob("*")
                      if p.is_file() and p.suffix in (".pyi", ".so", ".pyd"))
    installed, staged = shipped(tmp_path), shipped(STAGE)
    assert installed == staged
    assert {"pennock.pyi", "routes/veldrift.pyi", "routes/mossgate.pyi"} <= set(installed)
    assert not (tmp_path / "routes" / "__init__.py").exists()


@pytest.mark.parametrize("defines, warned", [
    ([], ["MOSSGATE_API_BASE", "MOSSGATE_HOME_PAGE"]),
    (["-DMOSSGATE_API_BASE=https://api.example.com/zen/v1"], ["MOSSGATE_HOME_PAGE"]),
    (["-DMOSSGATE_API_BASE=https://api.example.com/zen/v1", "-DMOSSGATE_HOME_PAGE=https://example.com/"], []),
], ids=["both placeholders", "home page placeholder", "deployment values set"])
def test_release_configure_warns_about_placeholders(tmp_path, defines, warned):
    done = run_cmake("-S", str(ROOT), "-B", str(tmp_path), "-G", "Ninja",
                     f"-DCMAKE_MAKE_PROGRAM={shutil.which('ninja', path=str(TOOLS)) or 'ninja'}",
                     "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}", *defines)
    assert done.returncode == 0, done.stderr
    for name in ("MOSSGATE_API_BASE", "MOSSGATE_HOME_PAGE"):
        said = f"-D{name}=" in done.stderr and f"{name} is still the placeholder" in done.stderr
        assert said == (name in warned), done.stderr
