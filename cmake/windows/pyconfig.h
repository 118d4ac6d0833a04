/* Windows x64 configuration header for compiling CPython 3.12 *extension modules* on Linux
 * with a cross compiler (mingw-w64 GCC, clang --target=x86_64-w64-windows-gnu, clang-cl).
 *
 * A Windows CPython 3.12 install ships this file as include/pyconfig.h (source: PC/pyconfig.h of
 * the 3.12 branch). This is a trimmed restatement of it, keeping every definition that the public
 * headers (Include/*.h) consult when an extension is compiled, with the same values; definitions
 * that only the interpreter's own build reads (HAVE_<function>, socket, readline, zlib ...) are left
 * out. Written from the 3.12 branch's PC/pyconfig.h; drop the real file in with
 * -DQUORVANE_WIN_PYCONFIG=/path/to/pyconfig.h to use it instead.
 */
#ifndef Py_CONFIG_H
#define Py_CONFIG_H

#ifndef _CRT_SECURE_NO_DEPRECATE
#define _CRT_SECURE_NO_DEPRECATE 1
#endif
#ifndef _CRT_NONSTDC_NO_DEPRECATE
#define _CRT_NONSTDC_NO_DEPRECATE 1
#endif

#define HAVE_IO_H
#define HAVE_SYS_UTIME_H
#define HAVE_TEMPNAM
#define HAVE_TMPFILE
#define HAVE_TMPNAM
#define HAVE_CLOCK
#define HAVE_STRERROR

#include <io.h>

#define HAVE_STRFTIME
#define DONT_HAVE_SIG_ALARM
#define DONT_HAVE_SIG_PAUSE
#define LONG_BIT 32
#define WORD_BIT 32

#define MS_WIN32
#define MS_WINDOWS
#define NT_THREADS
#define WITH_THREAD
#define USE_SOCKET

/* ---- MSVC and clang-cl ---- */
#ifdef _MSC_VER
#define _Py_PASTE_VERSION(SUFFIX) ("[MSC v." _Py_STRINGIZE(_MSC_VER) " " SUFFIX "]")
#define _Py_STRINGIZE(X) _Py_STRINGIZE1(X)
#define _Py_STRINGIZE1(X) #X
#ifdef _WIN64
#define MS_WIN64
#endif
#ifdef MS_WIN64
#if defined(_M_X64) || defined(_M_AMD64)
#if defined(__clang__)
#define COMPILER ("[Clang " __clang_version__ "] 64 bit (AMD64) with MSC v." _Py_STRINGIZE(_MSC_VER) " CRT]")
#define PY_SUPPORT_TIER 0
#else
#define COMPILER _Py_PASTE_VERSION("64 bit (AMD64)")
#define PY_SUPPORT_TIER 1
#endif
#define PYD_PLATFORM_TAG "win_amd64"
#else
#define COMPILER _Py_PASTE_VERSION("64 bit (Unknown)")
#define PY_SUPPORT_TIER 0
#endif
#endif /* MS_WIN64 */
#define Py_WINVER 0x0602 /* _WIN32_WINNT_WIN8 */
#define Py_NTDDI NTDDI_WIN8
#ifndef _W64
#define _W64
#endif
#ifdef MS_WIN64
typedef __int64 Py_ssize_t;
#define PY_SSIZE_T_MAX LLONG_MAX
#else
typedef _W64 int Py_ssize_t;
#define PY_SSIZE_T_MAX INT_MAX
#endif
#define HAVE_PY_SSIZE_T 1
typedef int pid_t;
#if _MSC_VER >= 1200
#include <basetsd.h>
#endif
#endif /* _MSC_VER */

/* ---- mingw-w64 ---- */
#ifdef __MINGW32__
#ifdef _WIN64
#define MS_WIN64
#endif
#endif

/* ---- GCC (and clang in GNU mode) on Windows ---- */
#if defined(__GNUC__) && defined(_WIN32)
#define COMPILER "[gcc]"
#define PY_LONG_LONG long long
#define PY_LLONG_MIN LLONG_MIN
#define PY_LLONG_MAX LLONG_MAX
#define PY_ULLONG_MAX ULLONG_MAX
#endif

#ifndef NO_STDIO_H
#include <stdio.h>
#endif

#ifndef PY_LONG_LONG
#define PY_LONG_LONG __int64
#define PY_LLONG_MAX _I64_MAX
#define PY_LLONG_MIN _I64_MIN
#define PY_ULLONG_MAX _UI64_MAX
#endif

/* The core is a DLL: the headers declare the API __declspec(dllimport). */
#if !defined(MS_NO_COREDLL) && !defined(Py_NO_ENABLE_SHARED)
#define Py_ENABLE_SHARED 1
#define MS_COREDLL
#endif
#define HAVE_DECLSPEC_DLL

#ifdef MS_COREDLL
#if !defined(Py_BUILD_CORE) && !defined(Py_BUILD_CORE_BUILTIN)
#if defined(_MSC_VER)
#if defined(_DEBUG)
#pragma comment(lib, "python312_d.lib")
#elif defined(Py_LIMITED_API)
#pragma comment(lib, "python3.lib")
#else
#pragma comment(lib, "python312.lib")
#endif
#endif
#endif
#endif

#ifdef MS_WIN64
#define PLATFORM "win32"
#define SIZEOF_VOID_P 8
#define SIZEOF_TIME_T 8
#define SIZEOF_OFF_T 4
#define SIZEOF_FPOS_T 8
#define SIZEOF_HKEY 8
#define SIZEOF_SIZE_T 8
#define ALIGNOF_SIZE_T 8
#define ALIGNOF_MAX_ALIGN_T 8
#define HAVE_LARGEFILE_SUPPORT
#else
#error "this header is for 64-bit Windows only"
#endif

#ifdef _DEBUG
#define Py_DEBUG
#endif

#define SIZEOF_SHORT 2
#define SIZEOF_INT 4
#define SIZEOF_LONG 4
#define ALIGNOF_LONG 4
#define SIZEOF_LONG_LONG 8
#define SIZEOF_DOUBLE 8
#define SIZEOF_FLOAT 4
#if defined(_MSC_VER) && _MSC_VER > 1300
#define HAVE_UINTPTR_T 1
#define HAVE_INTPTR_T 1
#endif

#define PY_UINT32_T uint32_t
#define PY_UINT64_T uint64_t
#define PY_INT32_T int32_t
#define PY_INT64_T int64_t

#define HAVE_CONIO_H 1
#define HAVE_DIRECT_H 1
#define HAVE_DECL_TZNAME 1
#define HAVE_TZNAME
#define RETSIGTYPE void
#define STDC_HEADERS 1
#define HAVE_PUTENV
#define HAVE_PROTOTYPES
#define WITH_DECIMAL_CONTEXTVAR 1
#define WITH_DOC_STRINGS 1
#define WITH_PYMALLOC 1
#define WITH_FREELISTS 1
#define HAVE_DYNAMIC_LOADING
#define HAVE_FTIME
#define HAVE_GETPEERNAME
#define HAVE_GETPID
#define HAVE_MKTIME
#define HAVE_SETVBUF
#define HAVE_SHUTDOWN 1
#define HAVE_UMASK 1
#if defined(_MSC_VER) && _MSC_VER >= 1310
#define HAVE_WCSFTIME 1
#endif
#define HAVE_WCSCOLL 1
#define HAVE_WCSXFRM 1
#define HAVE_ERRNO_H 1
#define HAVE_FCNTL_H 1
#define HAVE_PROCESS_H 1
#define HAVE_SIGNAL_H 1
#define HAVE_STDDEF_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_WCHAR_H 1
#define SIZEOF_WCHAR_T 2
#define SIZEOF__BOOL 1
#define SIZEOF_PID_T SIZEOF_INT
#define Py_SOCKET_FD_CAN_BE_GE_FD_SETSIZE
#define DOUBLE_IS_LITTLE_ENDIAN_IEEE754 1
#define HAVE_ERF 1
#define HAVE_ERFC 1
#define HAVE_DUP 1

#endif /* !Py_CONFIG_H */
