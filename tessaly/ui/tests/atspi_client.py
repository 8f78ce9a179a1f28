#!/usr/bin/python3
"""Reads an application's accessible tree through the desktop's accessibility service, the way
a screen reader does, and presses one of its buttons.

usage: atspi_client.py APPLICATION-NAME [BUTTON-TO-PRESS]

Prints one line per accessible object, indented by depth: its role name and name; push buttons
add "enabled" or "disabled" and their action names, progress bars their value, range and
whether they are indeterminate. Pressing prints "pressed NAME: True" (or False). Exits with 2
when the application does not appear within the deadline.
"""
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
import pyatspi  # noqa: E402

APPEAR_TIMEOUT = 30  # seconds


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


def main():
    application = find_application(sys.argv[1])
    if application is None:
        print("no application", flush=True)
        return 2
    buttons = {}
    walk(application, 0, buttons)
    if len(sys.argv) > 2:
        name = sys.argv[2]
        pressed = name in buttons and buttons[name].queryAction().doAction(0)
        print(f"pressed {name}: {bool(pressed)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
