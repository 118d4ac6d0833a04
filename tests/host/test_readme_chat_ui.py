"""The README's chat UI example run as written: a Stop from the test's thread and a turn's deadline end
the worker at once; both examples of that section pass mypy --strict against the staged stubs."""
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "veldrift"))
from sse_server import WAIT, serve, sse  # noqa: E402,F401  (serve is a fixture)

STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage")).absolute()
TEXT = b'data: {"type": "response.output_text.delta", "delta": "Hel"}\n\n'


def examples():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Building a chat UI\n"):]
    section = section[:section.index("\n## ")]
    return re.findall(r"```python\n(.*?)```", section, re.S)


@pytest.fixture
def chat_turn(staged_modules):
    namespace = {}
    exec(compile(examples()[0], "README.md", "exec"), namespace)
    return namespace["ChatTurn"]


def stalled(serve):
    return serve(sse(TEXT, then=lambda ex: ex.wait_client_close()))


def test_stop_button(chat_turn, serve):
    server = stalled(serve)
    shown = []
    turn = chat_turn(server.url(), "sk-test", {"model": "m", "stream": True}, shown.append)
    turn.start()
    deadline = time.monotonic() + WAIT
    while not shown and time.monotonic() < deadline:
        threading.Event().wait(0.01)
    turn.stop()
    assert turn.join(1.0)
    assert shown == ["Hel"] and turn.stopped and turn.error == ""
    assert server.finished().client_closed is True


def test_deadline_of_a_turn(chat_turn, serve):
    server = stalled(serve)
    turn = chat_turn(server.url(), "sk-test", {"model": "m", "stream": True}, lambda text: None, deadline=0.3)
    turn.start()
    assert turn.join(WAIT)
    assert turn.stopped and turn.error == ""


def test_examples_pass_strict_mypy(tmp_path):
    (tmp_path / "mypy.ini").write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\n", encoding="utf-8")
    files = []
    for n, source in enumerate(examples()):
        files.append(tmp_path / f"chat_ui_{n}.py")
        files[-1].write_text(source, encoding="utf-8")
    assert len(files) == 2
    env = dict(os.environ, MYPYPATH=str(STAGE))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", str(tmp_path / "mypy.ini"),
                           *map(str, files)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
