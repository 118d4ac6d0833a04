"""The README's opener example, run as written: a host opener with a 2-second time-out makes a stalled
loopback stream raise the time-out error in about 2 seconds instead of 300."""
import os
import re
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage")).absolute()
STALL = 30.0  # the server gives up on a stalled exchange after this long, so no wait is unbounded


def readme_example():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text[text.index("## Integrating into a host application"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


class StallingServer:
    """Answers one streaming POST: the head and `sent` body bytes, then nothing until the client hangs
    up (or STALL seconds pass, then it closes the connection)."""

    def __init__(self, sent):
        self.sent = sent
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(STALL)
        self.url = f"http://127.0.0.1:{self.sock.getsockname()[1]}/v1/responses"
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(STALL)
            try:
                data = b""
                while b"\r\n\r\n" not in data:
                    more = conn.recv(65536)
                    if not more:
                        return
                    data += more
                if self.sent is not None:
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")
                    conn.sendall(b"%x\r\n%s\r\n" % (len(self.sent), self.sent))
                while conn.recv(65536):
                    pass
            except OSError:
                pass

    def close(self):
        self.sock.close()
        self.thread.join(STALL + 5)


@pytest.fixture
def host_opener(staged_modules, monkeypatch):
    _, veldrift, _ = staged_modules
    monkeypatch.setattr(veldrift, "_urllib_opener_local", veldrift._urllib_opener_local)  # restored after
    namespace = {}
    exec(compile(readme_example(), "README.md", "exec"), namespace)
    assert veldrift._urllib_opener_local is namespace["veldrift"]._urllib_opener_local
    assert type(veldrift._urllib_opener_local).__name__ == "HostOpener"
    return veldrift


TEXT = b'data: {"type": "response.output_text.delta", "delta": "Hel"}\n\n'


@pytest.mark.parametrize("sent, before", [(None, []), (TEXT, [{"content": "Hel"}])],
                         ids=["stalls before the head", "stalls after a delta"])
def test_host_opener_time_out_applies_to_a_stalled_stream(host_opener, sent, before):
    server = StallingServer(sent)
    try:
        stream = host_opener.stream_raw(server.url, {"Content-Type": "application/json"}, {"model": "m"})
        got = []
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            for delta in stream:
                got.append(delta)
        elapsed = time.monotonic() - start
    finally:
        server.close()
    assert got == before
    assert elapsed < STALL / 2  # about 2 s; the module's own 300 s (or the server's STALL) would be far longer


def test_readme_example_passes_strict_mypy(tmp_path):
    example = tmp_path / "host_opener.py"
    example.write_text(readme_example(), encoding="utf-8")
    (tmp_path / "mypy.ini").write_text(f"[mypy]\ncache_dir = {tmp_path / 'cache'}\n", encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(STAGE))
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--config-file", str(tmp_path / "mypy.ini"),
                           str(example)], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
