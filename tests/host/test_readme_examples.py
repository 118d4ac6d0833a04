"""The README's host examples run as written: leaving request defaults out, and reading the installed
modules' version."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
VERSION = re.search(r"^project\(quorvane_native VERSION ([0-9.]+)\b",
                    (ROOT / "CMakeLists.txt").read_text(encoding="utf-8"), re.M).group(1)


def readme_example(heading):
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index(f"## {heading}\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_request_defaults_left_out(staged_modules):
    namespace = {}
    exec(compile(readme_example("The request body: defaults, and leaving one out"), "README.md", "exec"),
         namespace)
    assert namespace["payload"] == {
        "model": "o4-mini",
        "input": [{"role": "user", "content": "Hi"}],
        "instructions": "Be brief.",
        "stream": True,
    }


def test_version_read_from_the_installed_files(staged_modules):
    namespace = {}
    exec(compile(readme_example("Which build is installed, and upgrading"), "README.md", "exec"), namespace)
    native_version = namespace["native_version"]
    assert [native_version(m.__name__) for m in staged_modules] == [VERSION] * 3
    assert native_version("json") is None  # a module of another origin carries no version text
