#!/usr/bin/python3
"""The real main window read and driven through AT-SPI, the accessibility bus screen readers use.

Run by run-window-test.sh inside the demo organisation's environment (scripts/demo with
VELMORAN_DEMO_RUN_ONLY=1: DEMO_SERVER, DEMO_USER, DEMO_PASSWORD, DEMO_EXPECTED_DIR), on an X
server with a window manager and a D-Bus session. Arguments: the build directory and the
directory the screenshots go to.
"""

import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib
from Xlib import X, XK, display, protocol
from Xlib.ext import xtest

BUILD = sys.argv[1]
OUT = sys.argv[2]
VELMORAN = os.path.join(BUILD, "bin", "velmoran")
SCREENSHOT = os.path.join(BUILD, "bin", "velmoran-screenshot")
EXPECTED = os.environ["DEMO_EXPECTED_DIR"]

SERVER_FIELD = "Enter the name of host Exchange Server:"
USER_FIELD = "User name:"
PASSWORD_FIELD = "Password:"
LISTS = [("OST Users list", "expected-ost.txt"),
         ("Non-OST Users list", "expected-nonost.txt"),
         ("Errors list", "expected-errors.txt")]

# Roles of objects that are only containers or decoration a screen reader passes over (a
# border inside a window reads as "frame").
CONTAINER_ROLES = {pyatspi.ROLE_FILLER, pyatspi.ROLE_PANEL, pyatspi.ROLE_SCROLL_BAR,
                   pyatspi.ROLE_SCROLL_PANE, pyatspi.ROLE_SEPARATOR, pyatspi.ROLE_FRAME}
# Roles of table cells and headers, named by their text (a row without text is a fault the
# list comparison finds).
CELL_ROLES = {pyatspi.ROLE_TABLE_CELL, pyatspi.ROLE_TABLE_COLUMN_HEADER,
              pyatspi.ROLE_COLUMN_HEADER, pyatspi.ROLE_TREE_ITEM, pyatspi.ROLE_LIST_ITEM}

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while True:
        try:
            value = predicate()
        except GLib.GError:
            # An object that went away while it was read (a box closing): asked again.
            value = None
        if value or time.monotonic() > end:
            return value
        time.sleep(step)


class Program:
    """One run of a program of the build, with accessibility on, found on the bus by its pid."""

    def __init__(self, path, *args, env=None):
        environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1")
        environment.update(env or {})
        self.process = subprocess.Popen([path, *args], env=environment)
        self.app = None

    def application(self, timeout=20):
        def find():
            for app in pyatspi.Registry.getDesktop(0):
                try:
                    if app is not None and app.get_process_id() == self.process.pid:
                        return app
                except Exception:
                    pass
            return None
        self.app = wait_for(find, timeout, 0.1)
        return self.app

    def window(self, name, timeout=20):
        def find():
            app = self.app or self.application(0.1)
            if app is None:
                return None
            for window in app:
                try:
                    if window is not None and window.name == name and showing(window):
                        return window
                except Exception:
                    pass
            return None
        return wait_for(find, timeout)

    def windows(self):
        return [w for w in (self.app or []) if w is not None and showing(w)]

    def alive(self):
        return self.process.poll() is None

    def end(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


def showing(accessible):
    try:
        return accessible.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(accessible):
    yield accessible
    for child in accessible:
        if child is not None:
            yield from walk(child)


def unnamed_reachable(window):
    """Objects a screen reader user meets (shown, focusable or content) that have no name."""
    unnamed = []
    for accessible in walk(window):
        if accessible is window or not showing(accessible):
            continue
        role = accessible.getRole()
        if role in CONTAINER_ROLES or role in CELL_ROLES:
            continue
        if not accessible.name.strip():
            unnamed.append(f"{accessible.getRoleName()} (focusable: "
                           f"{accessible.getState().contains(pyatspi.STATE_FOCUSABLE)})")
    return unnamed


def find(window, name, roles=None, timeout=5):
    def search():
        for accessible in walk(window):
            if accessible.name == name and (roles is None or accessible.getRole() in roles):
                return accessible
        return None
    return wait_for(search, timeout)


def press(accessible):
    action = accessible.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            action.doAction(i)
            return
    action.doAction(0)


def set_text(accessible, text):
    accessible.queryEditableText().setTextContents(text)


def text_of(accessible):
    t = accessible.queryText()
    return t.getText(0, t.characterCount)


def message_box(program, text, timeout=30):
    """The program's message box whose text starts with `text`, as a screen reader finds it."""
    def search():
        for window in program.windows():
            for accessible in walk(window):
                if accessible.getRole() == pyatspi.ROLE_LABEL and accessible.name.startswith(text):
                    return window
        return None
    return wait_for(search, timeout, 0.1)


def select_tab(tab):
    parent = tab.parent
    try:
        parent.querySelection().selectChild(tab.getIndexInParent())
    except NotImplementedError:
        press(tab)


def list_rows(tree):
    table = tree.queryTable()
    rows = []
    for row in range(table.nRows):
        cell = table.getAccessibleAt(row, 0)
        rows.append(cell.name if cell is not None else "")
    return rows


def expected_rows(file_name):
    with open(os.path.join(EXPECTED, file_name), encoding="utf-8") as f:
        return [line.rstrip("\n") for line in f if line.strip()]


# X11: the window's id, a close request sent straight to it, keys through XTEST.
xdisplay = display.Display()


def x_window_of(pid, title, timeout=10):
    net_pid = xdisplay.intern_atom("_NET_WM_PID")

    def search():
        def visit(window):
            try:
                prop = window.get_full_property(net_pid, X.AnyPropertyType)
                name = window.get_wm_name()
                attributes = window.get_attributes()
                if (prop and prop.value[0] == pid and name == title
                        and attributes.map_state == X.IsViewable):
                    return window
                for child in window.query_tree().children:
                    found = visit(child)
                    if found:
                        return found
            except Exception:
                pass
            return None
        return visit(xdisplay.screen().root)
    return wait_for(search, timeout, 0.1)


def send_delete_window(window):
    protocols = xdisplay.intern_atom("WM_PROTOCOLS")
    delete = xdisplay.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                         data=(32, [delete, X.CurrentTime, 0, 0, 0]))
    window.send_event(event, event_mask=X.NoEventMask)
    xdisplay.flush()


def key(name):
    code = xdisplay.keysym_to_keycode(XK.string_to_keysym(name))
    xtest.fake_input(xdisplay, X.KeyPress, code)
    xtest.fake_input(xdisplay, X.KeyRelease, code)
    xdisplay.sync()
    time.sleep(0.3)


def focus(window):
    window.set_input_focus(X.RevertToParent, X.CurrentTime)
    window.configure(stack_mode=X.Above)
    xdisplay.sync()
    time.sleep(0.3)


def fill_fields(main):
    fields = {}
    for name, value, role in ((SERVER_FIELD, os.environ["DEMO_SERVER"], pyatspi.ROLE_TEXT),
                              (USER_FIELD, os.environ["DEMO_USER"], pyatspi.ROLE_TEXT),
                              (PASSWORD_FIELD, os.environ["DEMO_PASSWORD"],
                               pyatspi.ROLE_PASSWORD_TEXT)):
        field = find(main, name, {role})
        if not check(field is not None, f"the field {name!r} is found by its name, role {role}"):
            continue
        set_text(field, value)
        fields[name] = field
    return fields


def close_while_box_is_up(run, answer="atspi", password=None, box_text="Credentials verified."):
    """A close request sent straight to the window while Verify's box is up is carried out
    once the box is answered, with no other input: the program ends within 2 s of the answer."""
    program = Program(VELMORAN)
    try:
        main = program.window("Velmoran")
        if main is None:
            return check(False, f"close probe {run}: the main window is on the bus")
        fill_fields(main)
        if password is not None:
            set_text(find(main, PASSWORD_FIELD), password)
        press(find(main, "Verify", {pyatspi.ROLE_PUSH_BUTTON}))
        box = message_box(program, box_text)
        if box is None:
            return check(False, f"close probe {run}: Verify's box is up")
        x_main = x_window_of(program.process.pid, "Velmoran")
        if x_main is None:
            return check(False, f"close probe {run}: the main window's X id is found")
        send_delete_window(x_main)
        time.sleep(0.5)
        alive_with_box = program.alive()
        if answer == "key":
            key("Return")
        else:
            press(find(box, "OK", {pyatspi.ROLE_PUSH_BUTTON}))
        answered = time.monotonic()
        try:
            program.process.wait(2.0)
            ended = time.monotonic() - answered
        except subprocess.TimeoutExpired:
            ended = None
        return check(alive_with_box and ended is not None,
                     f"close probe {run}: the box held the close"
                     f" ({'still up' if alive_with_box else 'gone at once'}), and the program"
                     f" ended {f'{ended:.2f} s' if ended is not None else 'not within 2 s'}"
                     f" after the answer")
    finally:
        program.end()


def click(accessible):
    """A real click of the pointer at the middle of the object, through XTEST."""
    x, y, width, height = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    xdisplay.screen().root.warp_pointer(x + width // 2, y + height // 2)
    xdisplay.sync()
    xtest.fake_input(xdisplay, X.ButtonPress, 1)
    xtest.fake_input(xdisplay, X.ButtonRelease, 1)
    xdisplay.sync()


class SilentController:
    """A domain controller that takes connections and never answers, for the domain SILENT: the
    demo's DNS records with its record added, for the program started with `env`."""

    def __init__(self):
        import socket
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(16)
        self.connections = []
        port = self.socket.getsockname()[1]
        records = os.environ["RESOLV_WRAPPER_HOSTS"]
        self.records = os.path.join(OUT, "silent-dns-records")
        with open(records, encoding="utf-8") as f, open(self.records, "w", encoding="utf-8") as out:
            out.write(f.read())
            suffix = os.environ.get("LOCALDOMAIN", "")
            out.write(f"SRV _ldap._tcp.dc._msdcs.SILENT.{suffix} 127.0.0.1 {port} 0 100\n")
        import threading
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.connections.append(connection)

    def env(self):
        return {"RESOLV_WRAPPER_HOSTS": self.records}

    def close(self):
        self.socket.close()
        for connection in self.connections:
            connection.close()


def close_during_a_silent_check(silent, button, route):
    """Close (a real click) or the window manager's close ends a check that waits on a silent
    domain controller within a second, and no box is left behind."""
    program = Program(VELMORAN, env=silent.env())
    what = f"{route} during {button} against a silent domain controller"
    try:
        main = program.window("Velmoran")
        if not check(main is not None, f"{what}: the main window is on the bus"):
            return
        fields = fill_fields(main)
        set_text(fields[USER_FIELD], "SILENT\\admin")
        reached = len(silent.connections)
        press(find(main, button, {pyatspi.ROLE_PUSH_BUTTON}))
        # The check waits on the controller.
        wait_for(lambda: len(silent.connections) > reached, 10)
        time.sleep(0.5)
        x_main = x_window_of(program.process.pid, "Velmoran")
        started = time.monotonic()
        if route == "Close":
            click(find(main, "Close", {pyatspi.ROLE_PUSH_BUTTON}))
        else:
            send_delete_window(x_main)
        try:
            program.process.wait(1.0)
            ended = time.monotonic() - started
        except subprocess.TimeoutExpired:
            ended = None
        check(ended is not None and program.process.returncode == 0,
              f"{what}: the program ended "
              + (f"{ended:.2f} s after the request" if ended is not None else "not within 1 s")
              + f" (the controller was reached {len(silent.connections) - reached} times)")
    finally:
        program.end()


def expect_all_named(window, what):
    unnamed = unnamed_reachable(window)
    check(not unnamed, f"{what}: every object a screen reader reaches has a name"
                       + (f" (unnamed: {', '.join(unnamed)})" if unnamed else ""))


def labelled_by(accessible):
    for relation in accessible.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            return [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return []


def progress_dialog(program):
    """Looks at the progress dialog while the scan is held with "Pause", then resumes it."""
    dialog = program.window("Working...", timeout=60)
    if not check(dialog is not None, "the progress dialog is on the bus as \"Working...\""):
        return
    pause = find(dialog, "Pause", {pyatspi.ROLE_PUSH_BUTTON})
    if not check(pause is not None, "the progress dialog's Pause is found by its name"):
        return
    press(pause)
    if not check(find(dialog, "Resume", {pyatspi.ROLE_PUSH_BUTTON}, timeout=5) is not None,
                 "Pause, found by its name, turns into Resume"):
        return
    expect_all_named(dialog, "the progress dialog")
    bar = find(dialog, "Mailboxes examined", {pyatspi.ROLE_PROGRESS_BAR})
    check(bar is not None, "the progress bar is named by what it counts")
    working = [a.name for a in walk(dialog) if a.getRole() == pyatspi.ROLE_LABEL]
    check(any(name.strip() == "Working..." for name in working) and
          any(name.startswith("Paused") for name in working),
          f"the dialog's labels read \"Working...\" and the paused step ({working})")
    press(find(dialog, "Resume", {pyatspi.ROLE_PUSH_BUTTON}))


def status_line(main):
    for accessible in walk(main):
        if accessible.getRole() == pyatspi.ROLE_STATUS_BAR:
            return accessible
    return None


def about_box_from_f1(program, x_main):
    focus(x_main)
    key("F1")
    about = program.window("About Velmoran", timeout=10)
    if not check(about is not None, "F1 opens the About box"):
        return
    expect_all_named(about, "the About box")
    links = sorted(a.name for a in walk(about) if a.getRole() == pyatspi.ROLE_LINK)
    check(links == ["https://velmoran.example/", "sales@velmoran.example",
                    "support@velmoran.example"],
          f"the About box's three addresses are links ({links})")
    # Enter presses OK; the Enters and the Escape after it land in the main window, which
    # neither closes on them.
    for name in ("Return", "Return", "Return", "Escape"):
        key(name)
    check(program.alive() and program.window("Velmoran", timeout=2) is not None
          and program.window("About Velmoran", timeout=0) is None,
          "F1, Enter, Enter, Enter, Escape leave the program running with the About box closed")
    # F1 again, then the keys that once reached the window menu's Close.
    key("F1")
    check(program.window("About Velmoran", timeout=10) is not None, "F1 opens the box again")
    for name in ("Return", "Return"):
        key(name)
    check(program.alive(), "F1, Enter, Enter do not end the program")


def main_window_session():
    program = Program(VELMORAN)
    try:
        main = program.window("Velmoran")
        if not check(main is not None, "the main window is on the accessibility bus"):
            return
        expect_all_named(main, "the main window before a scan")
        fields = fill_fields(main)
        for name, field in fields.items():
            check(labelled_by(field) == [name], f"{name!r} is labelled by its label")
        user = fields.get(USER_FIELD)
        if user is not None:
            check(user.description == "<DOMAIN>\\<Administrator>",
                  f"the user name's hint is its description ({user.description!r})")
            check(text_of(user) == os.environ["DEMO_USER"], "the user name holds what was typed")

        press(find(main, "Verify", {pyatspi.ROLE_PUSH_BUTTON}))
        box = message_box(program, "Credentials verified.")
        if check(box is not None, "Verify, found by its name, shows \"Credentials verified.\""):
            expect_all_named(box, "the message box")
            press(find(box, "OK", {pyatspi.ROLE_PUSH_BUTTON}))
            wait_for(lambda: message_box(program, "Credentials verified.", 0) is None, 5)

        press(find(main, "Generate", {pyatspi.ROLE_PUSH_BUTTON}))
        progress_dialog(program)
        status = status_line(main)
        check(status is not None, "the status line is a status bar")
        if status is not None:
            done = wait_for(lambda: "Scan completed" in status.name, 120, 0.2)
            check(bool(done), f"the status line tells the scan completed ({status.name!r})")
        expect_all_named(main, "the main window after the scan")

        for list_name, expected_file in LISTS:
            tree = find(main, list_name, {pyatspi.ROLE_TREE, pyatspi.ROLE_TREE_TABLE,
                                          pyatspi.ROLE_TABLE, pyatspi.ROLE_LIST})
            if not check(tree is not None, f"the {list_name!r} is found by its name"):
                continue
            # The list of another tab is hidden, and a hidden list offers no rows: its tab
            # first, as a user would.
            tab = find(main, list_name[:-len(" list")], {pyatspi.ROLE_PAGE_TAB})
            if tab is not None and not showing(tree):
                select_tab(tab)
                wait_for(lambda: showing(tree), 5)
            rows = list_rows(tree)
            expected = expected_rows(expected_file)
            check(rows == expected,
                  f"{list_name!r} reads {len(rows)} rows, equal to the generator's "
                  f"{len(expected)} of {expected_file}"
                  + ("" if rows == expected else
                     f"; first difference: {next(((a, b) for a, b in zip(rows, expected) if a != b), None)}"))

        # A filter: the counts on the status line still fit at the default size.
        set_text(find(main, "Filter:", {pyatspi.ROLE_TEXT}), "1")
        if status is not None:
            wait_for(lambda: " of " in status.description, 5)
            counts = status.name.split("\n")[0]
            check("\u2026" not in counts and counts.count("/") + counts.count(" of ") == 3,
                  f"with a filter set the counts fit the line ({counts!r})")

        x_main = x_window_of(program.process.pid, "Velmoran")
        if check(x_main is not None, "the main window's X id is found"):
            about_box_from_f1(program, x_main)
    finally:
        program.end()


def main():
    os.makedirs(OUT, exist_ok=True)
    only = os.environ.get("WINDOW_TEST_ONLY")
    if only in (None, "", "window"):
        main_window_session()
    if only in (None, "", "close"):
        passed = sum(1 for run in range(1, 11) if close_while_box_is_up(run))
        check(passed == 10, f"a close request while Verify's box is up: {passed} of 10 ended")
        # The check's own box (a refused password), answered from the keyboard.
        passed = sum(1 for run in range(1, 4)
                     if close_while_box_is_up(run, answer="key", password="not-the-password",
                                              box_text="Invalid credentials."))
        check(passed == 3, f"a close request while the check's box is up: {passed} of 3 ended")
    if only in (None, "", "silent"):
        silent = SilentController()
        try:
            for button in ("Verify", "Generate"):
                for route in ("Close", "the window manager's close"):
                    close_during_a_silent_check(silent, button, route)
        finally:
            silent.close()
    if only in (None, "", "screenshots"):
        screenshots()
    print(f"{len(failures)} failed" if failures else "all passed", flush=True)
    return 1 if failures else 0


def screenshots():
    """Pictures of the real window at scale factors 1 and 2, in a light and a dark palette, for
    a developer to look at; the sizes and the filtered status line are checked here."""
    for scale in (1, 2):
        for palette in ("light", "dark"):
            variant = f"scale{scale}-{palette}"
            out = os.path.join(OUT, variant)
            env = dict(os.environ, QT_SCALE_FACTOR=str(scale))
            if palette == "dark":
                env["VELMORAN_SCREENSHOT_PALETTE"] = "dark"
            run = subprocess.run([SCREENSHOT, out], env=env, capture_output=True, text=True,
                                 timeout=300)
            print(run.stdout, end="", flush=True)
            if not check(run.returncode == 0, f"{variant}: every picture saved"):
                print(run.stderr)
                continue
            for line in run.stdout.splitlines():
                words = line.split()
                if len(words) >= 5 and words[2] == "rows":
                    check(f"(expected {words[1]})" in line, f"{variant}: {words[0]} lists "
                                                            f"{words[1]} rows, as the generator expects")
                elif line.startswith("filtered:"):
                    counts = line.split("  /")[0]
                    check("\u2026" not in counts, f"{variant}: the filtered counts fit ({counts})")
                elif line.startswith("window:"):
                    sizes = dict(zip(words[2::2], words[3::2]))
                    frame = [int(v) for v in sizes["frame"].split("x")]
                    room = [int(v) for v in sizes["available"].split("x")]
                    check(frame[0] <= room[0] and frame[1] <= room[1],
                          f"{variant}: the window with its frame ({sizes['frame']}) fits the "
                          f"screen's {sizes['available']}; its minimum is {sizes['minimum']}")


if __name__ == "__main__":
    sys.exit(main())
