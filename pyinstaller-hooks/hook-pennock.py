# PyInstaller hook for the tray manager `pennock`.
#
# The module is compiled: the freezer's analysis cannot see the imports its C++ makes at run time,
# so every one of them is named here (standard library included), and with them the host
# application's modules that frozen mode loads to serve the IDE in-process. pyinstaller-hooks-contrib
# brings the hooks of the packages themselves (psutil, pystray and its backends, Pillow, werkzeug).
# tests/pennock/test_freezer_hook.py fails when an import of the module is missing here.
hiddenimports = [
    # module body
    "os",
    "sys",
    "time",
    "psutil",
    "threading",
    "subprocess",
    "datetime",
    "pathlib",
    "typing",
    "pystray",
    "PIL",
    "PIL.Image",
    "PIL.ImageDraw",
    # at call time: port probe and in-process servers, browser, fatal errors, message boxes,
    # auto-start (the registry exists on Windows only)
    "socket",
    "webbrowser",
    "traceback",
    "ctypes",
    "winreg",
    # frozen mode: the in-process service host
    "werkzeug.serving",
    "quorvane_server",
    "utils",
]
