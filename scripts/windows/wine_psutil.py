"""psutil's process names under Wine (for the Windows test bed only: a pytest plugin, `-p wine_psutil`, in
the Wine suites; imported by the sitecustomize.py of wine-psutil-site/ in the desktop run's programs).

psutil asks Windows for a process's executable with NtQuerySystemInformation(SystemProcessIdInformation).
Wine 8 does not implement that class (WinError 87), so under Wine every `name()`/`exe()`, and with them
`process_iter(["name", ...])`, raises, while cmdline, cwd, kill and the rest work. On Windows the query
works and this plugin changes nothing. Under Wine it answers `exe()` through QueryFullProcessImageNameW
(which Wine has) when psutil's own query fails, so real process scans run there as on Windows.
"""
import ctypes
import os

if os.name == "nt" and hasattr(ctypes.WinDLL("ntdll"), "wine_get_version"):
    from ctypes import wintypes

    import psutil
    from psutil import _pswindows

    _k32 = ctypes.WinDLL("kernel32", use_last_error=True)
    _k32.OpenProcess.restype = wintypes.HANDLE
    _k32.OpenProcess.argtypes = [wintypes.DWORD, wintypes.BOOL, wintypes.DWORD]
    _k32.QueryFullProcessImageNameW.argtypes = [wintypes.HANDLE, wintypes.DWORD, wintypes.LPWSTR,
                                                ctypes.POINTER(wintypes.DWORD)]
    _k32.CloseHandle.argtypes = [wintypes.HANDLE]
    _PROCESS_QUERY_LIMITED_INFORMATION = 0x1000
    _psutil_exe = _pswindows.Process.exe

    def _exe(self):
        try:
            return _psutil_exe(self)
        except OSError as first:
            if isinstance(first, psutil.Error):
                raise
            handle = _k32.OpenProcess(_PROCESS_QUERY_LIMITED_INFORMATION, False, self.pid)
            if not handle:
                if not psutil.pid_exists(self.pid):
                    raise psutil.NoSuchProcess(self.pid) from None
                raise psutil.AccessDenied(self.pid) from None
            try:
                size = wintypes.DWORD(32768)
                buf = ctypes.create_unicode_buffer(size.value)
                if not _k32.QueryFullProcessImageNameW(handle, 0, buf, ctypes.byref(size)):
                    raise psutil.AccessDenied(self.pid) from None
                return buf.value
            finally:
                _k32.CloseHandle(handle)

    # psutil memoizes exe() inside oneshot(): keep its cache switches on the replacement
    _exe.cache_activate = _psutil_exe.cache_activate
    _exe.cache_deactivate = _psutil_exe.cache_deactivate
    _pswindows.Process.exe = _exe
