#!/usr/bin/python3
"""Reads an application's accessible tree through the desktop's accessibility service, the way
a screen reader does, and presses one of its buttons.

usage: atspi_client.py APPLICATION-NAME [BUTTON-TO-PRESS]
       atspi_client.py APPLICATION-NAME --events

Prints one line per accessible object, indented by depth: its role name and name; push buttons
add "enabled" or "disabled" and their action names, labels "live" when they are a polite live
region, progress bars their value, range and whether they are indeterminate. Pressing prints "pressed NAME: True" (or False). Exits with 2
when the application does not appear within the deadline.

With --events it listens, as a screen reader does, for name, value and showing changes, prints
"listening" once the application is sure to know, and then one line per event:
    object:property-change:accessible-name ROLE 'NEW NAME'
    object:property-change:accessible-value ROLE CURRENT-VALUE
    object:state-changed:showing 1 ROLE 'NAME'
    object:state-changed:showing 0
until standard input reaches its end. Exits with 3 when the registry has not taken the listeners
within the deadline.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Gio, GLib  # noqa: E402
import pyatspi  # noqa: E402

# Well inside the test's own limit for the whole client, so that a window that never appears
# is reported as such.
APPEAR_TIMEOUT = 10  # seconds
EVENTS = (
    "object:property-change:accessible-name",
    "object:property-change:accessible-value",
    "object:state-changed:showing",
)


def find_application(name):
    deadline = time.monotonic() + APPEAR_TIMEOUT
    while time.monotonic() < deadline:
        for application in pyatspi.Registry.getDesktop(0):
            if application is not None and application.name == name:
                return application
        time.sleep(0.05)
    return None


def describe(node):
    role = node.getRoleName()
    line = f"{role} {node.name!r}"
    states = node.getState()
    if role == "push button":
        line += " enabled" if states.contains(pyatspi.STATE_ENABLED) else " disabled"
        action = node.queryAction()
        line += " " + ",".join(action.getName(i) for i in range(action.nActions))
    if role == "label" and "container-live:polite" in node.getAttributes():
        line += " live"
    if role == "progress bar":
        value = node.queryValue()
        line += f" {value.currentValue:g} in {value.minimumValue:g}..{value.maximumValue:g}"
        if states.contains(pyatspi.STATE_INDETERMINATE):
            line += " indeterminate"
    return line


def walk(node, depth, found):
    print("  " * depth + describe(node), flush=True)
    if node.getRoleName() == "push button":
        found[node.name] = node
    for child in node:
        walk(child, depth + 1, found)


def registered_event_count():
    """How many listeners the registry knows of, asked on the accessibility bus."""
    session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    address = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                None, None, Gio.DBusCallFlags.NONE, -1, None).unpack()[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
        | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    reply = bus.call_sync("org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                          "org.a11y.atspi.Registry", "GetRegisteredEvents", None, None,
                          Gio.DBusCallFlags.NONE, -1, None)
    return len(reply.unpack()[0])


def print_event(event):
    if event.type.endswith("accessible-name"):
        line = f"{event.type} {event.source.getRoleName()} {event.any_data!r}"
    elif event.type.endswith("accessible-value"):
        # As a screen reader does: the event says that, the object says what.
        value = event.source.queryValue().currentValue
        line = f"{event.type} {event.source.getRoleName()} {value:g}"
    elif event.detail1:
        line = f"{event.type} 1 {event.source.getRoleName()} {event.source.name!r}"
    else:
        # Gone: what a client still knows of it is whatever it happened to keep.
        line = f"{event.type} 0"
    print(line, flush=True)


def listen(application):
    pyatspi.Registry.registerEventListener(print_event, *EVENTS)
    # The registry tells the application of each listener before it answers this question; a
    # question to the application after that reaches it after the news.
    deadline = time.monotonic() + APPEAR_TIMEOUT
    while registered_event_count() < len(EVENTS):
        if time.monotonic() >= deadline:
            # Saying "listening" now would promise events that the application may never send.
            print(f"listeners not registered within {APPEAR_TIMEOUT} s", flush=True)
            return False
        time.sleep(0.05)
    application.getChildAtIndex(0).name  # noqa: B018
    print("listening", flush=True)

    def on_input(channel, condition):
        if channel.readline():
            return True
        pyatspi.Registry.stop()
        return False

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()),
                      GLib.IO_IN | GLib.IO_HUP, on_input)
    pyatspi.Registry.start()
    return True


def main():
    application = find_application(sys.argv[1])
    if application is None:
        print("no application", flush=True)
        return 2
    if sys.argv[2:] == ["--events"]:
        return 0 if listen(application) else 3
    buttons = {}
    walk(application, 0, buttons)
    if len(sys.argv) > 2:
        name = sys.argv[2]
        pressed = name in buttons and buttons[name].queryAction().doAction(0)
        print(f"pressed {name}: {bool(pressed)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
