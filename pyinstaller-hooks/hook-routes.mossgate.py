# PyInstaller hook for the free model catalog `routes.mossgate`.
#
# The module is compiled: the freezer's analysis cannot see the imports its C++ makes at run time,
# so every one of them is named here (standard library included).
# tests/mossgate/test_freezer_hook.py fails when an import of the module is missing here.
hiddenimports = [
    # module body: its logger
    "logging",
]
