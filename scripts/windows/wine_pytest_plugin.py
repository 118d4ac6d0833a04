"""pytest plugin for the suites under Wine (loaded by scripts/windows/wine-test.sh).

Wine's os.symlink reports success but leaves nothing loadable behind; an unprivileged Windows account
gets OSError (WinError 1314) instead and the code takes its copy path. Behave as such an account.
"""
import os


def _no_symlink(*args, **kwargs):
    raise OSError(1314, "A required privilege is not held by the client")


os.symlink = _no_symlink
