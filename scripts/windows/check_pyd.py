"""Checks the cross-built Windows modules in a staging tree.

Each .pyd must be a PE32+ x86-64 image exporting exactly PyInit_<name> and importing only
python312.dll and system DLLs; pennock's non-ASCII texts (tray menu, status, error box title) must be
stored as UTF-8. Each must carry the version of CMakeLists.txt's project(): as the version text
"Quorvane native core <version> (<module>)" and as a version resource (file and product version,
product name "Quorvane", the module's description).

usage: python check_pyd.py STAGE_DIR [OBJDUMP]
"""
import re
import struct
import subprocess
import sys
from pathlib import Path

MODULES = {"pennock": ".", "veldrift": "routes", "mossgate": "routes"}
SYSTEM_DLL = re.compile(r"(KERNEL32|msvcrt|USER32|ADVAPI32|SHELL32|api-ms-win-crt-[a-z0-9-]+)\.dll", re.I)
UTF8_TEXTS = {"pennock": ("退出", "运行状态: ● 已运行", "Quorvane - 致命错误")}
QUALIFIED = {"pennock": "pennock", "veldrift": "routes.veldrift", "mossgate": "routes.mossgate"}
DESCRIPTIONS = {"pennock": "Quorvane tray manager", "veldrift": "Quorvane Responses API adapter",
                "mossgate": "Quorvane free model catalog"}
RT_VERSION = 16


def project_version() -> str:
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"^project\(quorvane_native VERSION ([0-9]+\.[0-9]+\.[0-9]+)\b", cmake, re.M).group(1)


def version_resource(data: bytes) -> bytes | None:
    """The RT_VERSION resource of a PE image (the first name and language), or None."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, opt_size = struct.unpack_from("<H12xH", data, pe + 6)
    opt = pe + 24
    rsrc_rva = struct.unpack_from("<I", data, opt + 112 + 2 * 8)[0]  # PE32+: data directory 2
    table = opt + opt_size
    spans = [struct.unpack_from("<II4xI", data, table + 40 * i + 8) for i in range(sections)]

    def offset(rva: int) -> int:
        for size, start, raw in spans:
            if start <= rva < start + size:
                return rva - start + raw
        raise ValueError(f"RVA {rva:#x} outside every section")

    if not rsrc_rva:
        return None
    base = offset(rsrc_rva)

    def entries(directory: int):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield ident, target

    for ident, target in entries(0):
        if ident == RT_VERSION and target & 0x80000000:
            _, names = next(entries(target & 0x7FFFFFFF))
            _, leaf = next(entries(names & 0x7FFFFFFF))
            rva, size = struct.unpack_from("<II", data, base + leaf)
            return data[offset(rva):offset(rva) + size]
    return None


def version_info(block: bytes) -> tuple[tuple[int, ...], tuple[int, ...], dict[str, str]]:
    """File and product version (4 numbers each) and the strings of a VS_VERSIONINFO block."""
    def parse(pos: int):
        length, value_length, kind = struct.unpack_from("<HHH", block, pos)
        end = block.index(b"\0\0", pos + 6)
        while (end - pos - 6) % 2:
            end = block.index(b"\0\0", end + 1)
        key = block[pos + 6:end].decode("utf-16-le")
        value = (end + 2 + 3) & ~3
        span = value_length * 2 if kind == 1 else value_length
        children, child = [], (value + span + 3) & ~3
        while child < pos + length:
            children.append(parse(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, block[value:value + span], children, length

    key, fixed, children, _ = parse(0)
    if key != "VS_VERSION_INFO" or struct.unpack_from("<I", fixed)[0] != 0xFEEF04BD:
        raise ValueError("not a VS_VERSIONINFO block")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", fixed, 8)
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for name, _, tables, _ in children:
        if name == "StringFileInfo":
            for _, _, values, _ in tables:
                strings.update((k, v.decode("utf-16-le").rstrip("\0")) for k, v, _, _ in values)
    return split(file_ms, file_ls), split(product_ms, product_ls), strings


def check_version(data: bytes, name: str, version: str) -> list[str]:
    faults = []
    text = f"Quorvane native core {version} ({QUALIFIED[name]})".encode()
    if text not in data:
        faults.append(f"no version text {text.decode()!r}")
    block = version_resource(data)
    if block is None:
        return faults + ["no version resource"]
    try:
        file_version, product_version, strings = version_info(block)
    except (ValueError, struct.error) as e:
        return faults + [f"version resource unreadable: {e}"]
    numbers = tuple(int(n) for n in version.split(".")) + (0,)
    expected = {"FileVersion": version, "ProductVersion": version, "ProductName": "Quorvane",
                "FileDescription": DESCRIPTIONS[name]}
    faults += [f"version resource: {k} is {strings.get(k)!r}, not {v!r}" for k, v in expected.items()
               if strings.get(k) != v]
    faults += [f"version resource: {k} {got} is not {numbers}" for k, got in
               (("fixed file version", file_version), ("fixed product version", product_version)) if got != numbers]
    return faults


def check(pyd: Path, name: str, objdump: str, version: str) -> list[str]:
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
    faults += check_version(data, name, version)
    print(f"{pyd.name}: exports {' '.join(exports)}; imports {' '.join(dlls)}; version {version}"
          + ("" if faults else " - OK"))
    return faults


def main() -> int:
    stage = Path(sys.argv[1])
    objdump = sys.argv[2] if len(sys.argv) > 2 else "x86_64-w64-mingw32-objdump"
    version = project_version()
    failed = False
    for name, sub in MODULES.items():
        pyd = stage / sub / f"{name}.cp312-win_amd64.pyd"
        faults = check(pyd, name, objdump, version) if pyd.is_file() else [f"{pyd} missing"]
        for f in faults:
            print(f"  FAIL {name}: {f}")
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
