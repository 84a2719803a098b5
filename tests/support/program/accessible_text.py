#!/usr/bin/python3
"""Reads what the program shows through the desktop's accessibility service, as a screen reader would.

Runs on the program's session bus (DBUS_SESSION_BUS_ADDRESS), where the accessibility bus and its registry live.
Walks every application's tree (the program's own and its web engine's, which the page's text comes from) and
prints one line a node: its role, a tab, its name, a tab, its text. Flags, in order:

  --until TEXT    waits until some node's name or text is TEXT (may be given more than once; all must be there)
  --checked NAME  waits until the first node named NAME is checked (may be given more than once)
  --press NAME    then presses the first node named NAME, or with "#ID" the page's element of that id (may be
                  given more than once; pressed in turn)
  --within SECS   the bound of the whole run (default 60)

Exit code 0 when every TEXT was seen and every press was done, 1 when the bound passed first (the last tree is
printed all the same), 2 when the accessibility service cannot be reached.
"""

import argparse
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

# The bindings call some of the calls we make by their older names; that is no news for a test.
warnings.simplefilter("ignore", DeprecationWarning)

# A node's children beyond this many are not read: no page of ours has that many, a runaway tree would hang us.
MAX_CHILDREN = 500
MAX_DEPTH = 60


def node_text(node):
    try:
        text = node.get_text_iface() if hasattr(node, "get_text_iface") else None
        if text is None:
            return ""
        return Atspi.Text.get_text(text, 0, Atspi.Text.get_character_count(text))
    except GLib.Error:
        return ""


def walk(node, depth, out):
    """Appends (node, role, name, text) for `node` and everything below it."""
    if node is None or depth > MAX_DEPTH:
        return
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        count = node.get_child_count()
    except GLib.Error:
        # A node that went away while it was read (the page re-rendered): the next walk sees the new one.
        return
    out.append((node, role, name, node_text(node)))
    for i in range(min(count, MAX_CHILDREN)):
        try:
            child = node.get_child_at_index(i)
        except GLib.Error:
            continue
        walk(child, depth + 1, out)


def read_tree():
    nodes = []
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        try:
            app = desktop.get_child_at_index(i)
        except GLib.Error:
            continue
        walk(app, 0, nodes)
    return nodes


def seen(nodes, wanted):
    return any(wanted in (name, text) for _, _, name, text in nodes)


def checked(nodes, name):
    for node, _, node_name, _ in nodes:
        if node_name != name:
            continue
        try:
            return node.get_state_set().contains(Atspi.StateType.CHECKED)
        except GLib.Error:
            return False
    return False


def page_id(node):
    try:
        return (node.get_attributes() or {}).get("id", "")
    except GLib.Error:
        return ""


def press(nodes, name):
    """Presses the first node named `name` ("#ID": the page's element of that id, for two that share a name): its
    own action when it names one (a button's click), else a click of the pointer at its middle (a summary, whose
    action does nothing)."""
    for node, _, node_name, _ in nodes:
        if node_name != name and not (name.startswith("#") and page_id(node) == name[1:]):
            continue
        try:
            action = node.get_action_iface()
            named = action is not None and Atspi.Action.get_n_actions(action) > 0
            if named and Atspi.Action.get_action_name(action, 0):
                return Atspi.Action.do_action(action, 0)
            component = node.get_component_iface()
            if component is None:
                continue
            box = Atspi.Component.get_extents(component, Atspi.CoordType.SCREEN)
            if box.width <= 0 or box.height <= 0:
                continue
            return Atspi.generate_mouse_event(box.x + box.width // 2, box.y + box.height // 2, "b1c")
        except GLib.Error:
            continue
    return False


class Changes:
    """Wakes the wait on any change the tree announces; a short tick stands in for changes it does not announce."""

    EVENTS = ("object:children-changed", "object:text-changed", "object:property-change:accessible-name",
              "object:state-changed:showing", "object:state-changed:checked")

    def __init__(self):
        self.changed = False
        self.loop = GLib.MainLoop()
        self.listener = Atspi.EventListener.new(self.on_event)
        for event in self.EVENTS:
            self.listener.register(event)

    def on_event(self, _event):
        self.changed = True
        self.loop.quit()

    def wait(self, until, tick=0.25):
        if not self.changed:
            left = max(0.001, min(tick, until - time.monotonic()))
            timer = GLib.timeout_add(int(left * 1000) + 1, self.on_tick)
            self.loop.run()
            if not self.ticked:
                GLib.source_remove(timer)
        self.changed = False
        self.ticked = False

    ticked = False

    def on_tick(self):
        self.ticked = True
        self.loop.quit()
        return False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--until", action="append", default=[])
    parser.add_argument("--checked", action="append", default=[])
    parser.add_argument("--press", action="append", default=[])
    parser.add_argument("--within", type=float, default=60.0)
    args = parser.parse_args()
    until = time.monotonic() + args.within
    if Atspi.init() not in (0, 1):
        print("the accessibility service cannot be reached", file=sys.stderr)
        return 2
    changes = Changes()
    pending_text = list(args.until)
    pending_checked = list(args.checked)
    pending_press = list(args.press)
    nodes = []
    while True:
        nodes = read_tree()
        pending_text = [t for t in pending_text if not seen(nodes, t)]
        pending_checked = [n for n in pending_checked if not checked(nodes, n)]
        while not pending_text and not pending_checked and pending_press and press(nodes, pending_press[0]):
            pending_press.pop(0)
            # What a press opens shows in the next walk.
            nodes = read_tree()
        if (not pending_text and not pending_checked and not pending_press) or time.monotonic() >= until:
            break
        changes.wait(until)
    for _, role, name, text in nodes:
        print(f"{role}\t{name}\t{text}".replace("\n", " "))
    for t in pending_text:
        print(f"not seen: {t}", file=sys.stderr)
    for n in pending_checked:
        print(f"not checked: {n}", file=sys.stderr)
    for p in pending_press:
        print(f"not pressed: {p}", file=sys.stderr)
    return 0 if not pending_text and not pending_checked and not pending_press else 1


if __name__ == "__main__":
    sys.exit(main())
