#!/usr/bin/python3
"""The Windows program under wine on an X server: its log file, its window, a second instance,
and closing it; or, given a display DPI other than 96, its window at that scale and Start pressed
where it is drawn.

    program_test.py <wine-run> <program.exe> <wine prefix> <folder for the screenshot> [DPI]

DISPLAY must name a running X server (scripts/test-windows starts Xvfb). MIDI under wine lists
no ports here, so the version check ends with DeviceNotFoundError and the window shows the
ready panel. The DPI (default 96) is set as the prefix's LogPixels for the run, and set back to
96 afterwards: tests that share the prefix must not run meanwhile.
"""
import contextlib
import ctypes
import getpass
import os
import shutil
import subprocess
import sys
import time

TITLE = "Orvane Firmware Update"
FIRST_LINE = "INFO [tessaly] Firmware version 1.3.1"
BASE_DPI = 96
# The ready panel's texts (the headline the widest) cover this many logical pixels across, in
# the 384 x 170 state area at (8, 31).
READY_TEXT_WIDTH = 280


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


# Every tool and wine command here ends within this many seconds even on a busy machine; one that
# does not is stuck, and fails the test.
COMMAND_LIMIT = 60


def run_command(arguments, **options):
    """subprocess.run within COMMAND_LIMIT: a command that hangs is killed and fails the test."""
    try:
        return subprocess.run(arguments, timeout=COMMAND_LIMIT, **options)
    except subprocess.TimeoutExpired as expired:
        output = expired.stderr or expired.output or b""
        if isinstance(output, bytes):
            output = output.decode(errors="replace")
        fail("%s did not end within %d s; its output so far: %r"
             % (" ".join(arguments), COMMAND_LIMIT, output))


def end_program(process):
    """Kills a program of the test that is still running, and waits for it to be gone."""
    if process.poll() is None:
        process.kill()
        try:
            process.wait(timeout=COMMAND_LIMIT)
        except subprocess.TimeoutExpired:
            print("FAIL: process %d did not end after it was killed" % process.pid,
                  file=sys.stderr)
            sys.exit(1)


def wait_for(what, check, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = check()
        if result:
            return result
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def find_window(pid):
    # Other tests may show a window of the same title on the same X server at the same time;
    # wine marks each window with the process that owns it.
    # xdotool's --pid does not narrow a search by name, so each window's process is asked.
    found = run_command(["xdotool", "search", "--name", "^" + TITLE + "$"],
                        capture_output=True, text=True)
    for line in found.stdout.split():
        owner = run_command(["xdotool", "getwindowpid", line], capture_output=True, text=True)
        if owner.stdout.strip() != str(pid):
            continue
        info = run_command(["xwininfo", "-id", line], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            return int(line), info
    return None


def geometry(info):
    fields = {}
    for line in info.splitlines():
        key, _, value = line.strip().partition(":")
        fields[key] = value.strip()
    return int(fields["Width"]), int(fields["Height"])


def colours(path, area=None):
    crop = ["-crop", area, "+repage"] if area else []
    text = run_command(["convert", path] + crop + ["-format", "%k", "info:"],
                       capture_output=True, text=True, check=True).stdout
    return int(text)


def screenshot(window, path):
    """The number of colours in the window's picture, or None while it cannot be taken."""
    dump = run_command(["xwd", "-silent", "-id", str(window)], capture_output=True)
    if dump.returncode != 0:
        print("xwd: " + dump.stderr.decode(errors="replace").strip(), file=sys.stderr)
        return None
    run_command(["convert", "xwd:-", "png:" + path], input=dump.stdout, check=True)
    return colours(path)


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def ask_to_close(window):
    """What a window manager sends when the user clicks the title bar's close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        fail("cannot open the X display")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def set_log_pixels(wine_run, dpi):
    run_command([wine_run, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels",
                 "/t", "REG_DWORD", "/d", str(dpi), "/f"],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def scaled(logical, scale):
    return int(round(logical * scale))


def crop(area, scale):
    """An ImageMagick crop of the logical rectangle (x, y, width, height) at `scale`."""
    x, y, width, height = (scaled(v, scale) for v in area)
    return "%dx%d+%d+%d" % (width, height, x, y)


def ink_width(path, area):
    """How wide the part of `area` that is not the background is, in pixels."""
    text = run_command(["convert", path, "-crop", area, "+repage", "-fuzz", "10%", "-trim",
                        "-format", "%w", "info:"], capture_output=True, text=True, check=True)
    return int(text.stdout)


def click_at(window, x, y):
    """A left click of the pointer at (x, y) of the window, in its pixels."""
    run_command(["xdotool", "mousemove", "--sync", "--window", str(window), str(x), str(y),
                 "click", "1"], check=False)


def press_enter(window):
    """The user's Enter on the focused window: the default button of a message box."""
    run_command(["xdotool", "windowfocus", "--sync", str(window)], check=False)
    run_command(["xdotool", "key", "--clearmodifiers", "Return"], check=False)


def refuse_second_instance(wine_run, program, which):
    second = subprocess.Popen([wine_run, program])
    try:
        box, _ = wait_for("the message box of the second instance " + which,
                          lambda: find_window(second.pid), 60)
        press_enter(box)
        try:
            code = second.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the second instance %s did not end after its message box was closed" % which)
    finally:
        end_program(second)
    if code != 101:
        fail("the second instance %s ended with %d, not 101" % (which, code))


USER_SHELL_FOLDERS = ("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\"
                      "User Shell Folders")


@contextlib.contextmanager
def local_app_data(wine_run, path):
    """The user's local application data folder is `path` for programs started meanwhile."""
    query = run_command([wine_run, "reg", "query", USER_SHELL_FOLDERS, "/v", "Local AppData"],
                        capture_output=True, text=True)
    original = None
    for line in query.stdout.splitlines():
        if "Local AppData" in line and "REG_EXPAND_SZ" in line:
            original = line.split("REG_EXPAND_SZ", 1)[1].strip()
    if not original:
        fail("no local application data folder in the registry: %r" % query.stdout)

    def set_to(value):
        run_command([wine_run, "reg", "add", USER_SHELL_FOLDERS, "/v", "Local AppData",
                     "/t", "REG_EXPAND_SZ", "/d", value, "/f"],
                    capture_output=True, check=True)

    set_to(path)
    try:
        yield
    finally:
        set_to(original)


def main():
    wine_run, program, prefix, output = sys.argv[1:5]
    dpi = int(sys.argv[5]) if len(sys.argv) > 5 else BASE_DPI
    scale = dpi / BASE_DPI
    size = (scaled(400, scale), scaled(300, scale))
    set_log_pixels(wine_run, dpi)
    try:
        run(wine_run, program, prefix, output, scale, size)
    finally:
        if dpi != BASE_DPI:
            set_log_pixels(wine_run, BASE_DPI)


def run(wine_run, program, prefix, output, scale, size):
    user = os.environ.get("USER") or getpass.getuser()
    log_path = os.path.join(prefix, "drive_c", "users", user, "AppData", "Local", "Halcyra",
                            TITLE + ".log")
    if os.path.exists(log_path):
        os.remove(log_path)

    def log_text():
        try:
            with open(log_path, encoding="utf-8") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    process = subprocess.Popen([wine_run, program])
    try:
        window, info = wait_for("the window", lambda: find_window(process.pid), 60)
        if geometry(info) != size:
            fail("the window is %d x %d, not %d x %d" % (geometry(info) + size))

        # The ready panel, with its Start button, follows the end of the version check.
        wait_for("DeviceNotFoundError in the log", lambda: "DeviceNotFoundError" in log_text(), 60)
        shot = os.path.join(output, "program-window.png" if scale == 1 else
                            "program-window-%gx.png" % scale)
        last = [None]

        # Wine may give the window a new X window while other programs come and go on the same
        # display, so it is looked up again for every picture.
        def settled():
            nonlocal window
            if process.poll() is not None:
                fail("the program ended with %d while its window was shown" % process.returncode)
            found = find_window(process.pid)
            if found is None:
                last[0] = None
                return False
            window, info = found
            if geometry(info) != size:
                fail("the window is %d x %d, not %d x %d" % (geometry(info) + size))
            count = screenshot(window, shot)
            steady = count == last[0]
            last[0] = count
            return steady and count is not None and count > 100

        wait_for("a drawn, settled window (screenshot in %s)" % shot, settled, 30)
        # The ready panel's Start and Exit buttons, with their labels, fill the bottom band.
        if colours(shot, crop((0, 212, 400, 50), scale)) < 10:
            fail("no buttons at the bottom of the window (screenshot in %s)" % shot)
        # Its texts are drawn at the scale, not at their 1x size.
        width = ink_width(shot, crop((8, 31, 384, 170), scale))
        if abs(width - READY_TEXT_WIDTH * scale) > 0.07 * READY_TEXT_WIDTH * scale:
            fail("the ready panel's texts are %d pixels wide, not about %d (screenshot in %s)"
                 % (width, READY_TEXT_WIDTH * scale, shot))

        if scale != 1:
            # Start lies at logical (16, 217), at least 32 x 44: its logical point (36, 239).
            click_at(window, scaled(36, scale), scaled(239, scale))
            wait_for("Start to be pressed",
                     lambda: "DEBUG [tessaly] Updating USB firmware" in log_text(), 30)
            ask_to_close(window)
            try:
                code = process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                fail("the program did not end after its window was closed")
            print("window %d x %d at %g, screenshot %s, Start pressed, exit code %d"
                  % (size + (scale, shot, code)))
            return

        # A second instance leaves the first one's log alone and says why in a message box,
        # since a windowed program has no console; closing the box ends it with 101. So does
        # one whose local application data folder is another (another user's), which only the
        # machine-wide named mutex can tell.
        before = log_text()
        refuse_second_instance(wine_run, program, "with the same folders")
        # The folder exists, as a real user's does: the system names no folder that is not there.
        other_local = os.path.join(prefix, "drive_c", "other-profile")
        shutil.rmtree(other_local, ignore_errors=True)
        os.makedirs(other_local)
        with local_app_data(wine_run, "C:\\other-profile"):
            refuse_second_instance(wine_run, program, "with another local folder")
        if os.listdir(other_local):
            fail("the second instance with another local folder wrote into %s" % other_local)
        if not log_text().startswith(before):
            fail("the second instance changed the first one's log")

        ask_to_close(window)
        try:
            code = process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the program did not end after its window was closed")
        if code != 0:
            fail("the program ended with %d" % code)
    finally:
        end_program(process)

    lines = log_text().splitlines()
    if not lines or lines[0] != FIRST_LINE:
        fail("the log's first line is %r" % (lines[0] if lines else None))
    print("log file %s, window 400 x 300, screenshot %s, second instances refused, exit code 0"
          % (log_path, shot))


if __name__ == "__main__":
    main()
