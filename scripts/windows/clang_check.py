"""Second opinion on the Windows cross-build: compiles every unit again with clang for
x86_64-w64-mingw32 (syntax and semantic checks only, no code), with the build's own include paths
and definitions plus -Wshorten-64-to-32, which catches 64-to-32-bit narrowing (`long` is 32 bits on
Win64). Any warning fails.

usage: python clang_check.py build-win/compile_commands.json
"""
import json
import shlex
import subprocess
import sys

CLANG = "clang++"
GCC = "x86_64-w64-mingw32-g++-posix"


def gcc_dir(what: str) -> str:
    return subprocess.run([GCC, f"-print-file-name={what}"], check=True, capture_output=True,
                          text=True).stdout.strip()


def main() -> int:
    commands = json.load(open(sys.argv[1]))
    # Use the mingw-w64 GCC's C++ library headers and Debian's mingw-w64 C headers.
    gccinc = gcc_dir("include")
    resource = subprocess.run([CLANG, "-print-resource-dir"], check=True, capture_output=True,
                              text=True).stdout.strip()
    base = [CLANG, "--target=x86_64-w64-mingw32", "-fsyntax-only", "-std=c++17", "-Werror",
            "-Wall", "-Wextra", "-Wconversion", "-Wsign-conversion", "-Wpedantic", "-Wshadow",
            "-Wshorten-64-to-32", "-finput-charset=UTF-8", "-fvisibility=hidden", "-DNDEBUG",
            "-nostdinc", "-nostdinc++",
            "-isystem", f"{gccinc}/c++", "-isystem", f"{gccinc}/c++/x86_64-w64-mingw32",
            "-isystem", f"{gccinc}/c++/backward", "-isystem", f"{resource}/include",
            "-isystem", "/usr/x86_64-w64-mingw32/include"]
    # C++ units only: the version resources (.rc) are windres's.
    commands = [entry for entry in commands if entry["file"].endswith(".cpp")]
    failed = 0
    for entry in commands:
        args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        keep, it = [], iter(args[1:])
        for a in it:
            if a in ("-isystem", "-I", "-D"):
                keep += [a, next(it)]
            elif a.startswith(("-I", "-D")):
                keep.append(a)
        cmd = base + keep + [entry["file"]]
        r = subprocess.run(cmd, cwd=entry["directory"], capture_output=True, text=True)
        if r.returncode or r.stderr.strip():
            failed += 1
            print(f"clang: {entry['file']}\n{r.stderr}", end="")
    print(f"clang --target=x86_64-w64-mingw32: {len(commands)} units, {failed} with diagnostics")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
