"""The frozen demo host application (one executable, demo/quorvane-demo.spec) on a private virtual desktop.

The executable is the one `make frozen-demo` freezes from the staged modules under test (for the
sanitized pass, `make frozen-demo-asan` from the sanitized stage): build*/frozen-demo/quorvane-demo
beside the staging tree. In the sanitized pass the one-file loader passes the preloaded sanitizer
runtime on to the program it starts, so the sanitized modules run checked there as well. It runs on the desktop of scripts/tray-session.sh and is driven through its
menu with the mouse and keyboard, with the harness of test_tray_e2e.py. In frozen mode the tray
serves the demo's page itself, on every address of the demo's utils.get_listen_addresses(), and
writes its log beside the executable (a copy in a folder of the test), not in the folder the one-file
executable unpacks itself into, which the loader removes at exit.
"""
import importlib.util
import os
import re
import shutil
import socket
import subprocess
import sys
from pathlib import Path

import psutil
import pytest

from support import answers, page, wait_until

_spec = importlib.util.spec_from_file_location("tray_e2e_harness", Path(__file__).with_name("test_tray_e2e.py"))
harness = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(harness)

ROOT = Path(__file__).resolve().parents[2]
STAGE = Path(os.environ.get("QUORVANE_STAGE", ROOT / "build" / "stage")).absolute()
EXE = Path(os.environ.get("QUORVANE_FROZEN_DEMO") or STAGE.parent / "frozen-demo" / "quorvane-demo")
SANITIZED = os.environ.get("QUORVANE_SANITIZED") == "1"
ADDRESSES = [("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)]   # the demo's utils

pytestmark = [
    pytest.mark.skipif(sys.platform == "win32", reason="the frozen demo here is the Linux build, run on a Linux "
                       "virtual desktop; the Windows executable is built from the same PyInstaller spec file on Windows"),
    pytest.mark.skipif(harness.GI_ERROR is not None,
                       reason="GObject bindings cannot be imported (%s)" % harness.GI_ERROR),
]


@pytest.fixture
def desktop(tmp_path):
    d = harness.Desktop(tmp_path)
    yield d
    d.close()


def frozen_processes(proc, exe):
    """The processes of the frozen executable `exe` under `proc` (the `timeout` that runs it): the
    one-file loader and the program it starts."""
    found = []
    for p in psutil.Process(proc.pid).children(recursive=True):
        try:
            if p.exe() == str(exe) and p.status() != psutil.STATUS_ZOMBIE:
                found.append(p)
        except psutil.NoSuchProcess:
            pass
    return found


def listeners(port):
    """{(address, pid)} of the TCP sockets listening on `port`."""
    return {(c.laddr.ip, c.pid) for c in psutil.net_connections(kind="tcp")
            if c.status == psutil.CONN_LISTEN and c.laddr.port == port}






def test_frozen_tray(desktop, free_port, tmp_path):
    assert EXE.is_file(), "frozen demo not built: %s (make frozen-demo)" % EXE
    installed = tmp_path / "Quorvane app"  # where the user keeps the executable (a blank in its name)
    installed.mkdir()
    exe = installed / EXE.name
    shutil.copy2(EXE, exe)
    port = free_port()
    unpack = tmp_path / "unpack"          # TMPDIR: where the one-file executable unpacks itself
    unpack.mkdir()
    cwd = tmp_path / "cwd"                # an empty working folder: nothing may come from there
    cwd.mkdir()
    opened = tmp_path / "browser.txt"
    browser = tmp_path / "browser.sh"
    browser.write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\n' % opened)
    browser.chmod(0o755)
    env = desktop.env(BROWSER=str(browser), QUORVANE_PORT=str(port), TMPDIR=str(unpack))
    for name in ("PYSTRAY_BACKEND", "QUORVANE_NO_AUTO_OPEN", "PYTHONPATH", "PYTHONHOME"):
        env.pop(name, None)
    cmd = ["timeout", "-k", "5", "180"]
    if "LD_PRELOAD" in os.environ:
        cmd += ["env", "LD_PRELOAD=" + os.environ["LD_PRELOAD"]]
    out = open(tmp_path / "tray.out", "wb")
    proc = subprocess.Popen(cmd + [str(exe)], cwd=str(cwd), env=env, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT)
    tray = harness.Tray(desktop, tmp_path)
    frozen = []

    try:
        wait_until("a green icon in the tray", lambda: tray.icon_colour() == "green", 90, step=0.3)
        tray.shot("tray.png")
        # the loader and the program it started; the program holds every listening socket itself
        frozen = frozen_processes(proc, exe)
        assert len(frozen) == 2, frozen
        program = next(p for p in frozen if p.ppid() in {q.pid for q in frozen})
        assert listeners(port) == {("127.0.0.1", program.pid), ("::1", program.pid)}
        if SANITIZED:                     # the sanitized pass: the program runs under the ASan runtime
            assert any("libasan" in m.path for m in program.memory_maps()), "no ASan runtime in the program"
        for host, _ in ADDRESSES:
            status, text = page(host, port)
            assert status == 200 and "Quorvane IDE (demo)" in text and "(process %d)" % program.pid in text
        assert tray.title_shown("Quorvane - 运行中 (PID: %d)" % program.pid)
        wait_until("the auto-opened browser", lambda: opened.exists(), 20)
        assert opened.read_text().splitlines() == ["http://localhost:%d" % port]

        # the module is at the top of the unpacked bundle; the log is beside the executable
        bundles = list(unpack.glob("_MEI*"))
        assert len(bundles) == 1, bundles
        assert not (bundles[0] / "pennock.log").exists()

        tray.pick("Down", "Down", "Down", "Return")          # 停止服务
        wait_until("a red icon", lambda: tray.icon_colour() == "red", 20, step=0.3)
        wait_until("the port to close", lambda: not any(answers(h, port) for h, _ in ADDRESSES), 10)
        assert listeners(port) == set()
        assert tray.title_shown("Quorvane - 已停止")

        tray.pick("Down", "Down", "Return")                  # 启动服务
        wait_until("a green icon again", lambda: tray.icon_colour() == "green", 20, step=0.3)
        assert listeners(port) == {("127.0.0.1", program.pid), ("::1", program.pid)}
        for host, _ in ADDRESSES:
            assert page(host, port)[0] == 200

        tray.pick("Up", "Return")                             # 退出
        assert proc.wait(timeout=30) == 0
        wait_until("no process of the executable", lambda: not any(p.is_running() for p in frozen), 10)
        assert not any(answers(h, port) for h, _ in ADDRESSES)
        assert list(unpack.iterdir()) == []                  # the loader removed its bundle
    finally:
        if proc.poll() is None:
            proc.terminate()                   # `timeout` passes it on to the loader, which passes it on
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=10)
        for p in frozen:                       # what a failure left behind
            try:
                p.kill()
            except psutil.NoSuchProcess:
                pass
        out.close()

    text = (installed / "pennock.log").read_text(encoding="utf-8")
    messages = [re.sub(r"^\[[0-9: -]+\] ", "", line) for line in text.splitlines()]
    app_dir = str(bundles[0])
    started = [
        "[INFO] Starting Quorvane service in-process (frozen exe mode)",
        "[INFO]   [OK] Listening on 127.0.0.1:%d (IPv4)" % port,
        "[INFO]   [OK] Listening on [::1]:%d (IPv6)" % port,
        "[INFO] Service started in-process on port %d" % port,
    ]
    stopped = [
        "[INFO] Stopping Quorvane service...",
        "[INFO] Stopping in-process service...",
        "[INFO] In-process service stopped",
    ]
    expected = [
        "[INFO] Warning: This tray manager is designed for Windows.",
        "[INFO] Quorvane Tray Manager starting...",
        "[INFO] App directory: %s" % app_dir,
        "[INFO] Service port: %d" % port,
        "[INFO] Auto-starting Quorvane service...",
        *started,
        "[INFO] Tray icon is now active. Right-click for menu.",
        *stopped,
        *started,
        "[INFO] Exiting: stopping service and tray manager...",
        *stopped,
    ]
    rest = iter(messages)
    missing = [e for e in expected if not any(m == e for m in rest)]      # in this order
    assert missing == [], "\n".join(messages)
    assert "[INFO] Auto-opened IDE in browser" in messages
    assert not [m for m in messages if m.startswith("[INFO] Starting Quorvane service with:")]
    assert not [m for m in messages if m.startswith(("[ERROR]", "[WARN]"))], "\n".join(messages)
