"""Checks the cross-built Windows modules in a staging tree.

Each .pyd must be a PE32+ x86-64 image exporting exactly PyInit_<name> and importing only
python312.dll and system DLLs; pennock's non-ASCII texts (tray menu, status, error box title) must be
stored as UTF-8.

usage: python check_pyd.py STAGE_DIR [OBJDUMP]
"""
import re
import subprocess
import sys
from pathlib import Path

MODULES = {"pennock": ".", "veldrift": "routes", "mossgate": "routes"}
SYSTEM_DLL = re.compile(r"(KERNEL32|msvcrt|USER32|ADVAPI32|SHELL32|api-ms-win-crt-[a-z0-9-]+)\.dll", re.I)
UTF8_TEXTS = {"pennock": ("退出", "运行状态: ● 已运行", "Quorvane - 致命错误")}


def check(pyd: Path, name: str, objdump: str) -> list[str]:
    dump = subprocess.run([objdump, "-p", str(pyd)], check=True, capture_output=True, text=True).stdout
    faults = []
    if "file format pei-x86-64" not in dump:
        faults.append("not a PE32+ x86-64 image")
    exports, in_table = [], False
    for line in dump.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_table = True
        elif in_table and line.strip().startswith("["):
            exports.append(line.split()[-1])
        elif in_table:
            in_table = False
    if exports != [f"PyInit_{name}"]:
        faults.append(f"exports {exports}, not exactly PyInit_{name}")
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dump)))
    if "python312.dll" not in dlls:
        faults.append(f"does not import python312.dll (imports {dlls})")
    faults += [f"imports {d}" for d in dlls if d != "python312.dll" and not SYSTEM_DLL.fullmatch(d)]
    data = pyd.read_bytes()
    faults += [f"{t!r} is not stored as UTF-8" for t in UTF8_TEXTS.get(name, ()) if t.encode() not in data]
    print(f"{pyd.name}: exports {' '.join(exports)}; imports {' '.join(dlls)}"
          + ("" if faults else " - OK"))
    return faults


def main() -> int:
    stage = Path(sys.argv[1])
    objdump = sys.argv[2] if len(sys.argv) > 2 else "x86_64-w64-mingw32-objdump"
    failed = False
    for name, sub in MODULES.items():
        pyd = stage / sub / f"{name}.cp312-win_amd64.pyd"
        faults = check(pyd, name, objdump) if pyd.is_file() else [f"{pyd} missing"]
        for f in faults:
            print(f"  FAIL {name}: {f}")
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
