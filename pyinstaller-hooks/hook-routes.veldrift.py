# PyInstaller hook for the Responses adapter `routes.veldrift`.
#
# The module is compiled: the freezer's analysis cannot see the imports its C++ makes at run time,
# so every one of them is named here (standard library included).
# tests/veldrift/test_freezer_hook.py fails when an import of the module is missing here.
hiddenimports = [
    # module body
    "json",
    "urllib.request",
    "urllib.error",
    # at call time: redirects, stream diagnostics
    "urllib.parse",
    "time",
    # a Stop from another thread (the response's socket), retries (their wait, jitter, Retry-After dates)
    "socket",
    "threading",
    "random",
    "email.utils",
]
