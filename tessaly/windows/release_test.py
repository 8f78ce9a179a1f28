#!/usr/bin/python3
"""The Windows program as users download it: no DWARF, under 12 MB, and a fatal record whose
backtrace still names the program's own functions and whose source path starts at the source
root.

    release_test.py <objdump> <wine-run> <program.exe> <wine prefix>

The fatal error is a window that cannot be created: SDL is asked for a video driver that does
not exist, which it reads from the environment on Windows as on Linux. No X server is needed.
"""
import getpass
import os
import re
import subprocess
import sys
import tempfile

TITLE = "Orvane Firmware Update"
SIZE_LIMIT = 12 * 1024 * 1024

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def sections(objdump, program):
    listing = subprocess.run([objdump, "-h", program], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    return re.findall(r"^\s*\d+\s+(\S+)", listing, re.MULTILINE)


def fatal_record(wine_run, program, prefix):
    user = os.environ.get("USER") or getpass.getuser()
    log_path = os.path.join(prefix, "drive_c", "users", user, "AppData", "Local", "Halcyra",
                            TITLE + ".log")
    if os.path.exists(log_path):
        os.remove(log_path)
    env = dict(os.environ, SDL_VIDEODRIVER="no-such-driver")
    env.pop("DISPLAY", None)
    with tempfile.TemporaryFile() as output:
        try:
            code = subprocess.run([wine_run, program], env=env, stdout=output, stderr=output,
                                  timeout=60).returncode
        except subprocess.TimeoutExpired:
            check(False, "the program did not end without its window")
            return ""
        check(code == 101, "the program ended with %d, not 101" % code)
    try:
        with open(log_path, encoding="utf-8") as log:
            text = log.read()
    except FileNotFoundError:
        check(False, "no log file at " + log_path)
        return ""
    at = text.find("ERROR [support::fatal] ")
    check(at >= 0, "no fatal record in the log:\n" + text)
    return text[at:] if at >= 0 else ""


def main():
    objdump, wine_run, program, prefix = sys.argv[1:5]
    names = sections(objdump, program)
    check(".text" in names, "objdump lists no .text section: %s" % names)
    debug = [name for name in names if name.startswith(".debug")]
    check(not debug, "the program carries debug sections: %s" % debug)
    size = os.path.getsize(program)
    check(size < SIZE_LIMIT, "the program is %d bytes, not under %d" % (size, SIZE_LIMIT))

    record = fatal_record(wine_run, program, prefix)
    if record:
        first, _, backtrace = record.partition("\n")
        # The source file is given from the source root, never with the build machine's folders.
        check(re.search(r"panicked at 'Failed to create the window: .*': "
                        r"tessaly/src/\w+\.cpp:\d+$", first),
              "the record's first line does not name a source file from the source root: "
              + first)
        # Frames of the program's own code, named from the symbol table that stripping kept.
        for function in ("support::raise_fatal", "tessaly::run_application"):
            check(re.search(r"\b%s\(.*\) in orvane-firmware-update\.exe\+0x" % re.escape(function),
                            backtrace),
                  "the backtrace does not name %s:\n%s" % (function, backtrace))

    if failures:
        for failure in failures:
            print("FAIL: " + failure, file=sys.stderr)
        sys.exit(1)
    print("%d bytes, sections %s, the fatal record names its frames" % (size, " ".join(names)))


if __name__ == "__main__":
    main()
