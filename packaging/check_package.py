#!/usr/bin/python3
"""Unpacks the updater's .deb into a temporary root and checks what a desktop will read from it.

    check_package.py PACKAGE.deb   the package's files, control fields, menu entry, udev rule,
                                   and the installed program started without a terminal
    check_package.py --self-test   the udev rule checker against rules it must accept or refuse

udev's own `udevadm verify` checks the rule where it exists (systemd 253 and later); the checker
below runs everywhere, so that a rule udev would skip with a log line never ships unnoticed.
"""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

APP_ID = "orvane-firmware-update"
RULES = f"usr/lib/udev/rules.d/70-{APP_ID}.rules"
DESKTOP = f"usr/share/applications/{APP_ID}.desktop"
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)

# udev's keys: which operators each takes, and whether it names an attribute in braces (None:
# it may).
MATCH = {"==", "!="}
ASSIGN = {"=", "+=", "-=", ":="}
UDEV_KEYS = {
    "ACTION": (MATCH, False),
    "DEVPATH": (MATCH, False),
    "KERNEL": (MATCH, False),
    "KERNELS": (MATCH, False),
    "SUBSYSTEM": (MATCH, False),
    "SUBSYSTEMS": (MATCH, False),
    "DRIVER": (MATCH, False),
    "DRIVERS": (MATCH, False),
    "ATTRS": (MATCH, True),
    "TAGS": (MATCH, False),
    "TEST": (MATCH, True),
    "RESULT": (MATCH, False),
    "CONST": (MATCH, True),
    "PROGRAM": (MATCH, False),
    "ATTR": (MATCH | ASSIGN, True),
    "SYSCTL": (MATCH | ASSIGN, True),
    "ENV": (MATCH | ASSIGN, True),
    "TAG": (MATCH | ASSIGN, False),
    "NAME": (MATCH | ASSIGN, False),
    "SYMLINK": (MATCH | ASSIGN, False),
    "IMPORT": (ASSIGN, True),
    "OWNER": (ASSIGN, False),
    "GROUP": (ASSIGN, False),
    "MODE": (ASSIGN, False),
    "SECLABEL": (ASSIGN, True),
    "RUN": (ASSIGN, None),
    "OPTIONS": (ASSIGN, False),
    "LABEL": (ASSIGN, False),
    "GOTO": (ASSIGN, False),
}
PAIR = re.compile(r'([A-Z]+)(?:\{([^{}"]+)\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"')


def parse_rule(line):
    """The rule's (key, attribute, operator, value) tuples, or a text that says what is wrong."""
    pairs = []
    rest = line.strip()
    while rest:
        if pairs:
            if not rest.startswith(","):
                return f"expected ',' before {rest!r}"
            rest = rest[1:].lstrip()
        found = PAIR.match(rest)
        if not found:
            return f"not a key, operator and quoted value: {rest!r}"
        key, attribute, operator, value = found.groups()
        if key not in UDEV_KEYS:
            return f"unknown key {key}"
        operators, takes_attribute = UDEV_KEYS[key]
        if operator not in operators:
            return f"{key} does not take {operator}"
        if takes_attribute is not None and takes_attribute != (attribute is not None):
            return f"{key} {'needs' if takes_attribute else 'takes no'} {{attribute}}"
        pairs.append((key, attribute, operator, value))
        rest = rest[found.end():].lstrip()
    if not any(op in MATCH for _, _, op, _ in pairs):
        return "no match: the rule would apply to every device"
    if not any(op in ASSIGN for _, _, op, _ in pairs):
        return "no assignment: the rule does nothing"
    return pairs


def parse_rules(text):
    """Every rule of a rules file, and a list of the lines that are wrong."""
    rules, errors = [], []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        if line.rstrip().endswith("\\"):
            errors.append(f"line {number}: continued lines are not expected here")
            continue
        parsed = parse_rule(line)
        if isinstance(parsed, str):
            errors.append(f"line {number}: {parsed}")
        else:
            rules.append(parsed)
    return rules, errors


def self_test():
    cases = [
        ('SUBSYSTEM=="tty", ATTRS{idVendor}=="2e8a", TAG+="uaccess"', None),
        ('KERNEL=="ttyACM*",MODE="0660" , GROUP="plugdev"', None),
        ('ENV{ID_FS_LABEL}=="RPI-RP2", ENV{UDISKS_IGNORE}="1"', None),
        ('SUBSYSTEM=="tty", ATTRS{idVendor}="2e8a", TAG+="uaccess"', "ATTRS does not take ="),
        ('SUBSYSTEM=="tty", ATTRS{idVendor}=="2e8a" TAG+="uaccess"', "expected ','"),
        ('SUBSYSTEM=="tty", ATTRS{idVendor}==2e8a, TAG+="uaccess"', "quoted value"),
        ('SUBSYSTEM=="tty", ATTRS{idVendor}=="2e8a, TAG+="uaccess"', "expected ','"),
        ('SUBSYSTEMS=="usb", VENDOR=="2e8a", TAG+="uaccess"', "unknown key VENDOR"),
        ('SUBSYSTEM=="tty", ATTRS=="2e8a", TAG+="uaccess"', "ATTRS needs {attribute}"),
        ('SUBSYSTEM=="tty", TAG{seat}+="uaccess"', "TAG takes no {attribute}"),
        ('SUBSYSTEM=="tty", RUN+="/bin/true", RUN{builtin}+="uaccess"', None),
        ('SUBSYSTEM=="tty", IMPORT="/bin/true"', "IMPORT needs {attribute}"),
        ('TAG+="uaccess"', "no match"),
        ('SUBSYSTEM=="tty", ATTRS{idVendor}=="2e8a"', "no assignment"),
        ('subsystem=="tty", TAG+="uaccess"', "quoted value"),
    ]
    failures = []
    for line, expected in cases:
        parsed = parse_rule(line)
        error = parsed if isinstance(parsed, str) else None
        if (expected is None) != (error is None) or (expected and expected not in error):
            failures.append(f"{line!r}: expected {expected or 'no error'}, got {error or 'no error'}")
    _, errors = parse_rules("# comment\n\nSUBSYSTEM==\"tty\", \\\n TAG+=\"uaccess\"\n")
    if errors != [
        "line 3: continued lines are not expected here",
        "line 4: no match: the rule would apply to every device",
    ]:
        failures.append(f"continued rule: {errors}")
    return failures


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def desktop_entry(path):
    fields, group = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("["):
                group = line
            elif group == "[Desktop Entry]" and "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                fields[key] = value
    return fields


def owning_package(library):
    """The installed package that holds a shared library, by its real path."""
    for path in {library, os.path.realpath(library)}:
        for candidate in {path, path.replace("/usr/lib/", "/lib/", 1)}:
            found = run("dpkg-query", "-S", candidate)
            if found.returncode == 0:
                return found.stdout.split(":", 1)[0]
    return None


def private_network():
    """The words that run a command in a network namespace of its own: the program claims a name
    in the abstract socket namespace, which is the whole machine's, so an updater running
    anywhere else on it (a user's, or another build's tests) would have it end as the second
    instance. As the superuser, or else in a user namespace that maps the caller's own ids;
    nothing where the system allows neither, and the program then shares the machine's."""
    for words in (["unshare", "--net"], ["unshare", "--user", "--map-current-user", "--net"]):
        if words[1] == "--net" and os.geteuid() != 0:
            continue
        try:
            if subprocess.run(words + ["true"], capture_output=True, timeout=30).returncode == 0:
                return words
        except (OSError, subprocess.TimeoutExpired):
            pass
    return []


def check_started_without_terminal(program, scratch):
    """The installed program as the menu starts it: no terminal, standard error a pipe that
    nobody reads any more, no display to open a window on. It must end with the fatal-error
    exit code after logging why, in the user's data folder, and not die of the broken pipe."""
    problems = []
    log_name = "Halcyra/Orvane Firmware Update.log"
    cases = [
        ("no XDG_DATA_HOME", {}, f"home/.local/share/{log_name}"),
        ("XDG_DATA_HOME set", {"XDG_DATA_HOME": "{scratch}/data"}, f"data/{log_name}"),
        ("relative XDG_DATA_HOME", {"XDG_DATA_HOME": "data"}, f"home/.local/share/{log_name}"),
    ]
    isolated = private_network()
    for name, extra, expected in cases:
        case_dir = tempfile.mkdtemp(dir=scratch)
        env = {"HOME": f"{case_dir}/home", "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        env.update({key: value.format(scratch=case_dir) for key, value in extra.items()})
        reader, writer = os.pipe()
        os.close(reader)
        try:
            ended = subprocess.run(isolated + [program], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=writer, env=env,
                                   cwd=case_dir, timeout=60)
        finally:
            os.close(writer)
        if ended.returncode != 101:
            problems.append(f"{name}: the program ended with {ended.returncode}, expected 101")
        written = [os.path.relpath(os.path.join(d, f), case_dir)
                   for d, _, files in os.walk(case_dir) for f in files]
        if written != [expected]:
            problems.append(f"{name}: the program wrote {written}, expected only {expected}")
            continue
        with open(os.path.join(case_dir, expected), encoding="utf-8") as f:
            lines = f.read().splitlines()
        if not lines or lines[0] != "INFO [tessaly] Firmware version 1.3.1":
            problems.append(f"{name}: the log begins with {lines[:1]}")
        if not any("panicked at 'Failed to create the window" in line for line in lines):
            problems.append(f"{name}: the log does not say why the program ended:\n" +
                            "\n".join(lines))
    return problems


def check_package(deb):
    problems = []
    root = tempfile.mkdtemp(prefix="orvane-deb-")
    try:
        unpacked = run("dpkg-deb", "-x", deb, root)
        if unpacked.returncode != 0:
            return [f"dpkg-deb -x failed: {unpacked.stderr.strip()}"]

        listing = run("dpkg-deb", "-c", deb).stdout.splitlines()
        for entry in listing:
            name = entry.split()[-1].lstrip(".")
            if name != "/" and not name.startswith("/usr/"):
                problems.append(f"file outside /usr: {name}")

        program = os.path.join(root, "usr/bin", APP_ID)
        if not os.access(program, os.X_OK):
            problems.append(f"usr/bin/{APP_ID} missing or not executable")

        # Depends: the packages of the libraries the program links, and no development package.
        depends = run("dpkg-deb", "-f", deb, "Depends").stdout.strip()
        depended = {re.match(r"\s*([^\s(]+)", d).group(1) for d in depends.split(",") if d.strip()}
        for name in depended:
            if name.endswith("-dev"):
                problems.append(f"depends on the development package {name}")
        # The libraries the program names itself; theirs are their own packages' business.
        dynamic = run("objdump", "-p", program).stdout if os.path.exists(program) else ""
        needed = re.findall(r"^\s*NEEDED\s+(\S+)$", dynamic, re.MULTILINE)
        resolved = dict(re.findall(r"^\s*(\S+) => (\S+)", run("ldd", program).stdout, re.MULTILINE))
        if os.path.exists(program) and not needed:
            problems.append("the program names no shared library: objdump -p found none")
        for name in needed:
            library = resolved.get(name, "not found")
            package = owning_package(library) if library.startswith("/") else None
            if package is None:
                problems.append(f"{name} ({library}) is in no installed package")
            elif package.split(":")[0] not in depended:
                problems.append(f"{name} comes from {package}, which Depends lacks: {depends}")

        # The menu entry, as desktop-file-validate and the menu read it.
        desktop = os.path.join(root, DESKTOP)
        if not os.path.exists(desktop):
            problems.append(f"{DESKTOP} missing")
        else:
            validated = run("desktop-file-validate", desktop)
            if validated.returncode != 0:
                problems.append(f"desktop-file-validate refused the entry:\n{validated.stdout}")
            entry = desktop_entry(desktop)
            wanted = {
                "Type": "Application",
                "Name": "Orvane Firmware Update",
                "Terminal": "false",
                "Categories": "AudioVideo;Audio;Utility;",
                "Icon": APP_ID,
            }
            for key, value in wanted.items():
                if entry.get(key) != value:
                    problems.append(f"desktop entry {key}={entry.get(key)}, expected {value}")
            command = entry.get("Exec", "").split()
            if not command or not os.path.exists(os.path.join(root, "usr/bin", command[0])):
                problems.append(f"Exec={entry.get('Exec')} does not start the installed program")

        for size in ICON_SIZES:
            icon = os.path.join(root, f"usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png")
            if not os.path.exists(icon):
                problems.append(f"icon {size}x{size} missing")
            elif png_size(icon) != (size, size):
                problems.append(f"icon {size}x{size} is a {png_size(icon)} PNG")

        # The udev rule: well formed, and it tags both of the synthesizer's devices.
        rules_path = os.path.join(root, RULES)
        if not os.path.exists(rules_path):
            problems.append(f"{RULES} missing")
        else:
            with open(rules_path, encoding="utf-8") as f:
                rules, errors = parse_rules(f.read())
            problems += [f"{RULES} {error}" for error in errors]
            if shutil.which("udevadm") and run("udevadm", "verify", "--help").returncode == 0:
                verified = run("udevadm", "verify", rules_path)
                if verified.returncode != 0:
                    problems.append(f"udevadm verify refused the rule:\n{verified.stderr}")
            for subsystem, product in (("tty", "1fe5"), ("block", "0003")):
                wanted = {
                    ("SUBSYSTEM", None, "==", subsystem),
                    ("ATTRS", "idVendor", "==", "2e8a"),
                    ("ATTRS", "idProduct", "==", product),
                    ("TAG", None, "+=", "uaccess"),
                }
                if not any(wanted <= set(rule) for rule in rules):
                    problems.append(f"no rule tags the {subsystem} device 2e8a:{product} for uaccess")
        if os.access(program, os.X_OK):
            problems += check_started_without_terminal(program, root)
    finally:
        shutil.rmtree(root)
    return problems


def main():
    if sys.argv[1:] == ["--self-test"]:
        problems = self_test()
    elif len(sys.argv) == 2:
        problems = check_package(sys.argv[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
