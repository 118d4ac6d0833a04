"""The freezer hook of pennock names every module the tray manager imports at run time, and the host
modules that frozen mode loads."""
import sys

import pytest

from freezer_hooks import assert_hook_complete, imports_of

EVERYTHING = """
    import pennock
    pennock.log("hook check", "WARN")
    pennock._read_port_from_env()
    pennock._get_python_exe()
    pennock.create_running_icon()
    pennock.create_stopped_icon()
    pennock.get_server_state()
    pennock.get_server_pid()
    try:
        pennock.kill_server_processes()    # lets failures of the process listing through (Wine has some)
    except Exception:
        pass
    pennock.check_autostart()
    if sys.platform != "win32":            # Windows would go on to the real default browser
        pennock.open_ide()
    manager = pennock.TrayManager()
    manager.create_menu()
    manager._status_text()
    manager._autostart_text()
    sys.frozen = True                      # frozen mode: the service in-process
    assert pennock.start_server() is True
    assert pennock.get_server_pid() is not None
    pennock.stop_server()

    class Failing:
        def __init__(self):
            raise RuntimeError("no tray here")

    pennock.TrayManager = Failing
    pennock.main()                         # the fatal-error record
"""

MISSING_TRAY = """
    try:
        import pennock
    except SystemExit:
        pass
"""


@pytest.mark.parametrize("workload, expected", [
    (EVERYTHING, {"psutil", "pystray", "PIL.Image", "socket", "webbrowser", "traceback", "werkzeug",
                  "quorvane_server", "utils"}),
    (MISSING_TRAY, {"ctypes"}),
], ids=["everything", "missing-tray-package"])
def test_hook_names_every_run_time_import(make_app, fixtures, free_port, tmp_path, workload, expected):
    if sys.platform == "win32":
        expected = expected - {"webbrowser"}
    app = make_app(files={"quorvane_server.py": fixtures / "quorvane_server.py", "utils.py": fixtures / "utils.py"})
    paths = [app] + ([fixtures / "no_pystray"] if workload is MISSING_TRAY else [])
    imported = imports_of(workload, tmp_path, paths=paths,
                          env={"PYSTRAY_BACKEND": "dummy", "BROWSER": "true", "QUORVANE_PORT": str(free_port())})
    assert expected <= set(imported)
    assert_hook_complete("pennock", imported)
