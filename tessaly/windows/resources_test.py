#!/usr/bin/python3
"""The Windows program stands alone and carries its icon and manifest.

    resources_test.py <objdump> <program.exe>

It imports only libraries that every Windows system has; its resources hold an icon group with
the sizes Explorer asks for and a manifest with per-monitor DPI awareness and UTF-8.
"""
import struct
import subprocess
import sys

SYSTEM_LIBRARIES = {
    "advapi32.dll", "cfgmgr32.dll", "gdi32.dll", "imm32.dll", "kernel32.dll", "msvcrt.dll",
    "ole32.dll", "oleaut32.dll", "setupapi.dll", "shell32.dll", "user32.dll", "version.dll",
    "winmm.dll",
}
ICON_SIZES = {16, 24, 32, 48, 64, 128, 256}
RT_ICON, RT_GROUP_ICON, RT_MANIFEST = 3, 14, 24

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def resources(image):
    """{type: [data, ...]} from the PE image's resource section."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    rva, _ = struct.unpack_from("<II", image, optional + 112 + 2 * 8)  # the resource directory
    table = optional + optional_size
    for index in range(sections):
        _, size, address, _, raw = struct.unpack_from("<8sIIII", image, table + 40 * index)
        if address <= rva < address + size:
            base = raw + rva - address
            break
    else:
        return {}

    def entries(offset):
        named, numbered = struct.unpack_from("<12xHH", image, base + offset)
        for index in range(named + numbered):
            ident, target = struct.unpack_from("<II", image, base + offset + 16 + 8 * index)
            yield ident, target

    found = {}
    for kind, types in entries(0):
        for _, names in entries(types & 0x7FFFFFFF):
            for _, leaf in entries(names & 0x7FFFFFFF):
                data_rva, data_size = struct.unpack_from("<II", image, base + leaf)
                start = raw + data_rva - address
                found.setdefault(kind, []).append(image[start:start + data_size])
    return found


def main():
    objdump, program = sys.argv[1:3]
    headers = subprocess.run([objdump, "-p", program], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    imports = {line.split(":", 1)[1].strip().lower()
               for line in headers.splitlines() if "DLL Name:" in line}
    check(imports and imports <= SYSTEM_LIBRARIES,
          "imports beyond the system's libraries: %s" % sorted(imports - SYSTEM_LIBRARIES))
    check("(Windows GUI)" in headers, "not a GUI-subsystem program")

    with open(program, "rb") as file:
        found = resources(file.read())
    groups = found.get(RT_GROUP_ICON, [])
    check(len(groups) == 1, "%d icon groups" % len(groups))
    if groups:
        count = struct.unpack_from("<4xH", groups[0])[0]
        sizes = {struct.unpack_from("<B", groups[0], 6 + 14 * i)[0] or 256 for i in range(count)}
        check(sizes == ICON_SIZES, "icon sizes %s" % sorted(sizes))
        check(len(found.get(RT_ICON, [])) == count, "icon images missing")
    manifests = found.get(RT_MANIFEST, [])
    check(len(manifests) == 1, "%d manifests" % len(manifests))
    if manifests:
        text = manifests[0].decode("utf-8")
        for wanted in (">PerMonitorV2<", ">UTF-8</activeCodePage>"):
            check(wanted in text, "the manifest lacks " + wanted)

    for failure in failures:
        print("FAIL: " + failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
