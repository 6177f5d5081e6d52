#!/usr/bin/env python3
"""System test of writer.exe in Wine's console window, driven with typed keys as a person would.

    python3 console_test.py --writer build/.../src/main/writer.exe \
        --faultcases build/.../tests/runtime/faultcases.exe \
        --tool build/.../tests/console/consoletool.exe --prefix build/.../tests/console/wineprefix \
        [--screenshot FILE.png] [unittest options, e.g. -v or a test name]

It starts a virtual X server (Xvfb) on a free display and, for each case, Wine's console window
(`wineconsole cmd /k`) in a folder of the case; xdotool types the commands into the window (the
programs' folders are on Wine's PATH, through WINEPATH). What the window shows is read back as
text by consoletool.exe, which attaches to the window's console from outside and reads its screen
buffer. The window is closed as a window manager closes it, with the WM_DELETE_WINDOW message.

The prefix is the test's own, with a wineserver of its own for the run: Wine's desktop process
takes the X display of the first program of a wineserver, and the suite's shared server has none.
It is made on the first run and kept. --screenshot writes the window of the disk-full case, with
the report and its %ERRORLEVEL%, as a PNG.

Exit status: 0 when every case passed, 1 on a failure, 77 (CTest's skip) when a case could not
run on this machine (no X server, no xdotool, tmpfs mount refused), with the reasons printed.
"""

import argparse
import contextlib
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import winetest as wt  # noqa: E402
import xdisplay  # noqa: E402

CONFIG = {"writer": None, "faultcases": None, "heapcases": None, "readlines": None, "wc": None,
          "tool": None, "prefix": None, "screenshot": None}
PROGRAMS = ("writer", "faultcases", "heapcases", "readlines", "wc")  # their folders are on WINEPATH
SESSION = None  # the X server and the Wine of the test's prefix, for the whole run

# Bounds, in seconds; none of them is a measure of speed.
WINDOW_BOUND = 60.0  # for the console window and its first prompt (Wine's desktop may start first)
PROMPT_BOUND = 20.0  # for a command's end, shown by the next prompt
END_BOUND = 20.0     # for a program or the console to end by itself
GROW_BOUND = 20.0    # for Output.txt to grow

# The fault of faultcases.exe that the window shows, and its run-time error number.
FAULT_CASE, FAULT_CODE = "nullwrite", 216
# The writer's exit code when the console stops it, as Wine 8 gives it. (Windows gives
# STATUS_CONTROL_C_EXIT, 0xC000013A, from the default handler of both console events.)
STOPPED_EXIT_CODE = 0


def as_written(rows):
    """The rows of a screen as a program writes them: each with its CR LF."""
    return "".join(row + "\r\n" for row in rows).encode("ascii")


def report_pattern(program, frames=None):
    """A run-time error report as written: "Runtime error N at $ADDR", the address again, the frame
    lines (`frames` of them, or at least one), an empty line; each address as wide as the
    program's pointers."""
    addr = rb"[0-9A-F]{%d}" % wt.program_arch(program).digits
    count = rb"+" if frames is None else rb"{%d}" % frames
    return re.compile(rb"Runtime error (?P<code>\d+) at \$(?P<addr>" + addr + rb")\r\n"
                      rb"  \$(?P<addr2>" + addr + rb")\r\n"
                      rb"(?P<frames>(?:  \$" + addr + rb"\r\n)" + count + rb")"
                      rb"\r\n")


class Screen:
    """A console's screen as consoletool read it: the cursor and the rows up to the cursor's."""

    def __init__(self, cursor, rows):
        self.cursor = cursor
        self.rows = rows

    def __repr__(self):
        return "Screen(cursor=%r, rows=%r)" % (self.cursor, self.rows)


class Watcher:
    """consoletool.exe watch [NAME], started by Wine outside the console, driven over pipes."""

    def __init__(self, attach_to):
        loader = wt.program_arch(CONFIG["tool"]).loader
        args = [loader, CONFIG["tool"], "watch"] + ([attach_to] if attach_to else [])
        self.popen = subprocess.Popen(args, env=SESSION.wine.env(), cwd="/",
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        ready = self.line(WINDOW_BOUND)
        if ready != "ready":
            self.close()
            raise AssertionError("consoletool watch %s: %r" % (attach_to or "", ready))

    def _read(self):
        with contextlib.suppress(OSError, ValueError):  # ValueError: closed by close()
            for raw in self.popen.stdout:
                self.lines.put(raw.decode("utf-8", "replace").rstrip("\r\n"))
        self.lines.put(None)  # its end

    def line(self, timeout):
        """The next line; None at the tool's end; AssertionError when none comes in time."""
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("consoletool gave no answer in %g s" % timeout) from None

    def send(self, command):
        self.popen.stdin.write(command.encode() + b"\n")
        self.popen.stdin.flush()

    def read_screen(self, timeout=PROMPT_BOUND):
        """The screen that follows ("cursor X Y", rows, "."); None for "gone" or the tool's end."""
        head = self.line(timeout)
        if head in ("gone", None):
            return None
        m = re.fullmatch(r"cursor (\d+) (\d+)", head)
        if m is None:
            raise AssertionError("consoletool: %r" % head)
        rows = []
        while True:
            row = self.line(timeout)
            if row is None:
                raise AssertionError("consoletool ended inside a screen: %r" % rows)
            if row == ".":
                return Screen((int(m[1]), int(m[2])), rows)
            rows.append(row)

    def screen(self):
        self.send("screen")
        return self.read_screen()

    def wait_for(self, program):
        """Sends "wait PROGRAM" and returns once the tool holds the running program."""
        self.send("wait " + program)
        head = self.line(END_BOUND)
        if head is None or not head.startswith("pid "):
            raise AssertionError("consoletool wait %s: %r" % (program, head))

    def ended(self, timeout):
        """After wait_for: (the program's exit code, the screen it left or None) once it ends."""
        head = self.line(timeout)
        if head is None or not head.startswith("exit "):
            raise AssertionError("consoletool wait: %r" % head)
        return int(head[5:]), self.read_screen(timeout)

    def close(self):
        with contextlib.suppress(OSError):
            self.popen.stdin.close()
        try:
            self.popen.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
        self.popen.stdout.close()


class Session:
    """The X server and the Wine prefix with its own wineserver, started once for all cases."""

    def __init__(self):
        if not shutil.which("xdotool"):
            raise unittest.SkipTest("xdotool is not installed (Debian package xdotool)")
        if not shutil.which("wineconsole"):
            raise unittest.SkipTest("wineconsole is not installed")
        self.display = xdisplay.VirtualDisplay(framebuffer=bool(CONFIG["screenshot"]))
        folders = {os.path.dirname(CONFIG[k]) for k in PROGRAMS if CONFIG[k]}
        self.wine = wt.Wine(CONFIG["prefix"], extra_env={
            "DISPLAY": self.display.name,
            "WINEPATH": ";".join(wt.wine_path(f) for f in sorted(folders))})
        try:
            # A server of this prefix left by an interrupted run serves another display: end it.
            if os.path.isdir(self.wine.prefix):
                for option in ("-k", "-w"):
                    subprocess.run(["wineserver", option], env=self.wine.env(), cwd="/",
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, timeout=30)
            self.wine.start_server()
        except BaseException:
            self.display.stop()
            raise

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + [str(a) for a in args], env=self.wine.env(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    def console_windows(self):
        return [int(w) for w in self.xdotool("search", "--name", r"cmd\.exe$").stdout.split()]

    def restart_wine(self):
        """Ends every program of the prefix (a console that stayed) and starts the server again."""
        self.wine.stop_server()
        self.wine.start_server()

    def close(self):
        try:
            self.wine.stop_server()
        finally:
            self.display.stop()


class Console:
    """Wine's console window running cmd /k in `cwd`; a watcher attached to its console reads it."""

    def __init__(self, cwd):
        self.cwd = cwd
        self.prompt = wt.wine_path(os.path.realpath(cwd)) + ">"
        if SESSION.console_windows():
            raise AssertionError("a console window of another case is still open")
        self.popen = subprocess.Popen(["wineconsole", "cmd", "/k"], cwd=cwd, env=SESSION.wine.env(),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL, start_new_session=True)
        self.watcher = None
        try:
            windows = wt.wait_until(SESSION.console_windows, WINDOW_BOUND, 0.05)
            if not windows:
                raise AssertionError("no console window appeared")
            self.window = windows[0]
            self.watcher = Watcher("cmd.exe")
            self.last = self.wait_for_prompt(0)
        except BaseException:
            self.close(polite=False)
            raise

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.close(polite=exc_type is None)

    def screen_when(self, ready, failure):
        """The first screen for which `ready` holds, within PROMPT_BOUND; else fails with
        `failure` and the last screen."""
        screen = None
        deadline = time.monotonic() + PROMPT_BOUND
        while time.monotonic() < deadline:
            screen = self.watcher.screen()
            if screen is None:
                raise AssertionError("the console is gone")
            if ready(screen):
                return screen
            time.sleep(0.05)
        raise AssertionError("%s: %r" % (failure, screen))

    def wait_for_prompt(self, after_row):
        """The screen once the cursor stands after a prompt below `after_row`."""
        def at_prompt(screen):
            x, y = screen.cursor
            return y > after_row and screen.rows[y] == self.prompt and x == len(self.prompt)
        return self.screen_when(at_prompt, "no prompt %r after row %d" % (self.prompt, after_row))

    def type(self, text, keys=("Return",)):
        """Types `text` into the window and presses `keys`, as a person at the keyboard does."""
        SESSION.xdotool("windowfocus", self.window)
        if text:
            SESSION.xdotool("type", "--delay", "5", text)
        if keys:
            SESSION.xdotool("key", *keys)

    def run(self, command):
        """Types the command at the prompt and waits for the next prompt. Returns the rows that
        the command left between its own row and the new prompt."""
        row = self.last.cursor[1]
        self.type(command)
        self.last = self.wait_for_prompt(row)
        shown = self.last.rows[row:]
        if shown[0] != self.prompt + command:
            raise AssertionError("the command row reads %r" % shown[0])
        return shown[1:-1]

    def wait_for_rows(self, first_row, rows):
        """The screen once its rows from `first_row` on are `rows`, the cursor at the end of the
        last; it becomes the screen the next command is typed after."""
        end = (len(rows[-1]), first_row + len(rows) - 1)
        self.last = self.screen_when(
            lambda screen: (screen.rows[first_row:], screen.cursor) == (rows, end),
            "the rows from %d are not %r" % (first_row, rows))
        return self.last

    def errorlevel(self):
        rows = self.run("echo %ERRORLEVEL%")
        if len(rows) != 2 or rows[1] != "" or not re.fullmatch(r"-?\d+", rows[0]):
            raise AssertionError("echo %%ERRORLEVEL%% showed %r" % rows)
        return int(rows[0])

    def wait_for_end(self):
        """True when wineconsole ends by itself, and its window is gone, within the bound."""
        try:
            self.popen.wait(timeout=END_BOUND)
        except subprocess.TimeoutExpired:
            return False
        return bool(wt.wait_until(lambda: not SESSION.console_windows(), END_BOUND, 0.05))

    def close(self, polite=True):
        """Types "exit" if the console still runs; ends everything of the prefix if it stays, or
        at once after a failed check (a program may still run in it)."""
        if self.watcher is not None:
            self.watcher.close()
        if self.popen.poll() is None:
            if polite:
                self.type("exit")
                if self.wait_for_end():
                    return
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.popen.pid, signal.SIGKILL)
            self.popen.wait()
            SESSION.restart_wine()
        elif SESSION.console_windows():
            SESSION.restart_wine()

    def screenshot(self, path):
        """The window as the X server shows it, as a PNG; the pointer moved off it first, and the
        picture taken once two reads a moment apart are alike (the window has been drawn)."""
        geometry = dict(line.split("=", 1) for line in
                        SESSION.xdotool("getwindowgeometry", "--shell", self.window).stdout.split())
        x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        SESSION.xdotool("mousemove", xdisplay.SCREEN[0] - 1, xdisplay.SCREEN[1] - 1)
        rows, previous = None, None
        for _ in range(50):
            time.sleep(0.1)
            rows = xdisplay.crop_rgb(SESSION.display.framebuffer, x, y, w, h)
            if rows == previous:
                break
            previous = rows
        xdisplay.write_png(rows, path)


def setUpModule():
    global SESSION
    SESSION = Session()


def tearDownModule():
    if SESSION is not None:
        SESSION.close()


class ConsoleTestCase(unittest.TestCase):
    def folder(self):
        path = tempfile.mkdtemp(prefix="console-")
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def assertHelloPrefix(self, path, whole_blocks):
        size = os.path.getsize(path)
        self.assertGreater(size, 0, path)
        if whole_blocks:
            self.assertEqual(size % wt.BLOCK, 0, "size %d is not a multiple of 256" % size)
        diff = wt.first_difference(path)
        self.assertIsNone(diff, "%s differs from the repetition at byte %s" % (path, diff))
        return size

    def assertWriterReport(self, rows, code):
        """rows are exactly the writer's report and the empty row cmd puts before its prompt."""
        self.assertEqual(rows[-1:], [""], rows)
        m = report_pattern(CONFIG["writer"], frames=1).fullmatch(as_written(rows[:-1]))
        self.assertIsNotNone(m, "not the writer's report, line by line: %r" % rows)
        self.assertEqual(int(m["code"]), code, rows)
        self.assertEqual(m["addr2"], m["addr"], "line 2 repeats the error address: %r" % rows)
        self.assertNotIn(m["addr"], m["frames"], "line 3 is the return into start-up: %r" % rows)


class StoppedByTheConsoleTest(ConsoleTestCase):
    """A run of the writer at the prompt, stopped by Ctrl+C typed into the window or by the
    window's close: while it runs the window shows nothing new and Output.txt grows by whole
    blocks; the stop ends it without its runtime (no report, no flush of the part block)."""

    def start_writer(self, con):
        """Types "writer" and checks the run twice, 16 blocks apart. Returns the path of
        Output.txt and the screen of the run: the command's row, and the cursor below it."""
        output = os.path.join(con.cwd, "Output.txt")
        row = con.last.cursor[1]
        running = con.last.rows[:row] + [con.prompt + "writer", ""]
        con.type("writer")
        self.assertTrue(wt.wait_until(lambda: wt.file_size(output) >= 16 * wt.BLOCK, GROW_BOUND),
                        "Output.txt did not grow to 16 blocks")
        for _ in range(2):
            size = wt.file_size(output)
            self.assertEqual(size % wt.BLOCK, 0, "size %d is not a multiple of 256" % size)
            screen = con.watcher.screen()
            self.assertEqual((screen.rows, screen.cursor), (running, (0, row + 1)))
            self.assertTrue(wt.wait_until(lambda: wt.file_size(output) > size + 16 * wt.BLOCK,
                                          GROW_BOUND), "Output.txt stopped growing")
        return output, screen

    def test_ctrl_c_typed_into_the_window(self):
        with Console(self.folder()) as con:
            output, running = self.start_writer(con)
            # The watcher outlives the event (it ignores it) and reads the screen the writer left.
            con.watcher.wait_for("writer.exe")
            con.type("", keys=("ctrl+c",))
            code, after = con.watcher.ended(END_BOUND)
            with self.subTest("the window"):
                self.assertIsNotNone(after, "the console was gone before the writer's end was read")
                # cmd's own end races the writer's: it may have printed its next prompt first.
                prompted = (running.rows + [con.prompt], (len(con.prompt), running.cursor[1] + 1))
                self.assertIn((after.rows, after.cursor),
                              [(running.rows, running.cursor), prompted],
                              "the window shows more than the command (and cmd's prompt)")
            with self.subTest("the exit code"):
                self.assertEqual(code, STOPPED_EXIT_CODE)
            with self.subTest("the console's end"):
                self.assertTrue(con.wait_for_end(), "the console did not end with cmd")
        self.assertHelloPrefix(output, whole_blocks=True)

    def test_window_closed(self):
        with Console(self.folder()) as con:
            output, _ = self.start_writer(con)
            # A watcher of the console itself ends with it: this one stands outside.
            outside = Watcher(None)
            self.addCleanup(outside.close)
            outside.wait_for("writer.exe")
            x = xdisplay.XConnection(SESSION.display.number)
            self.addCleanup(x.close)
            self.assertTrue(x.close_window(con.window), "the window lacks WM_DELETE_WINDOW")
            code, _ = outside.ended(END_BOUND)
            with self.subTest("the exit code"):
                self.assertEqual(code, STOPPED_EXIT_CODE)
            with self.subTest("the console's end"):
                self.assertTrue(con.wait_for_end(), "the console did not end with its window")
        self.assertHelloPrefix(output, whole_blocks=True)


class EndsWithAReportTest(ConsoleTestCase):
    """A program that ends with a run-time error at the prompt: the window shows its report,
    line by line and nothing else, and %ERRORLEVEL% is the error's number."""

    def test_disk_full(self):
        with wt.mounted_tmpfs("64k") as full:
            with Console(full) as con:
                self.assertWriterReport(con.run("writer"), 101)
                self.assertEqual(con.errorlevel(), 101)
                if CONFIG["screenshot"]:
                    con.screenshot(CONFIG["screenshot"])
            self.assertHelloPrefix(os.path.join(full, "Output.txt"), whole_blocks=False)

    def test_creation_refused(self):
        folder = self.folder()
        output = os.path.join(folder, "Output.txt")
        os.mkdir(output)
        with Console(folder) as con:
            self.assertWriterReport(con.run("writer"), 5)
            self.assertEqual(con.errorlevel(), 5)
        self.assertTrue(wt.is_directory_empty(output))

    def test_fault(self):
        if not CONFIG["faultcases"]:
            self.skipTest("no faultcases.exe in this build")
        folder = self.folder()
        # What the program writes to a pipe is what the window must show, row for row.
        piped = SESSION.wine.run(CONFIG["faultcases"], [FAULT_CASE], cwd=folder, timeout=END_BOUND)
        self.assertEqual(piped.exit_code, FAULT_CODE, piped)
        written = piped.output.decode("ascii").split("\r\n")
        self.assertEqual(written.pop(), "", "the output ends with a line end: %r" % piped.output)
        with Console(folder) as con:
            rows = con.run("faultcases " + FAULT_CASE)
            self.assertEqual(rows, written + [""])
            # After the lines of the case program's error procedure, its report.
            text = as_written(rows[:-1])
            m = report_pattern(CONFIG["faultcases"]).search(text)
            self.assertTrue(m and m.end() == len(text), "no report at the end: %r" % rows)
            self.assertEqual(int(m["code"]), FAULT_CODE, rows)
            self.assertEqual(m["addr2"], m["addr"], "line 2 repeats the error address: %r" % rows)
            self.assertEqual(con.errorlevel(), FAULT_CODE)


class UnicodeOnTheConsoleTest(ConsoleTestCase):
    """A UnicodeString written to StdOut on the console shows every character as it is, beside
    the bytes of an AnsiString and a length-prefixed string on the same line."""

    def test_a_unicode_string_shows_as_it_is(self):
        if not CONFIG["heapcases"]:
            self.skipTest("no heapcases.exe in this build")
        with Console(self.folder()) as con:
            rows = con.run("heapcases unicode")
            self.assertEqual(rows, ["ascii: Gr\u00fc\u00dfe, \u4e16\u754c \u03a9 \u2192 ok", ""])
            self.assertEqual(con.errorlevel(), 0)


class TypedInputTest(ConsoleTestCase):
    """A program on the runtime reads its Input in the window, the console's lines as typed: a
    line with a Ctrl+Z in it is a line like another, a line of Ctrl+Z alone ends the input, and
    the end holds: the program reads nothing more, and what is typed next goes to cmd."""

    # Typed at the program: (text, keys) a line; then, typed ahead, cmd's next command.
    CTRL_Z_LINE = ("", ("ctrl+z", "Return"))
    LINES = [("one two", ("Return",)), ("ab", ("ctrl+z", "Return")), CTRL_Z_LINE]
    ECHOED = ["one two", "ab^Z", "^Z"]  # how the window echoes them
    NEXT = "echo after"

    def type_at(self, con, command, lines=LINES):
        """Types the command, the lines, and cmd's next command, all at once (the console holds
        what a program has not read yet). Returns the row of the command."""
        row = con.last.cursor[1]
        con.type(command)
        for text, keys in lines:
            con.type(text, keys=keys)
        con.type(self.NEXT)
        return row

    def assertAfterTheEnd(self, con, row, shown):
        """The window from the command's row: the command, `shown`, cmd's next command and its
        answer, the prompt."""
        con.wait_for_rows(row, [con.prompt + shown[0]] + shown[1:] +
                          ["", con.prompt + self.NEXT, "after", "", con.prompt])

    def test_lines_read_up_to_a_line_of_ctrl_z(self):
        if not CONFIG["readlines"]:
            self.skipTest("no readlines.exe in this build")
        with Console(self.folder()) as con:
            row = self.type_at(con, "readlines")
            # Each line as the window echoes it, then as the program read it.
            self.assertAfterTheEnd(con, row, ["readlines", "one two", "read: one two",
                                              "ab^Z", "read: ab<1A>", "^Z", "end 2"])
            self.assertEqual(con.errorlevel(), 2)

    def test_reset_reads_on_after_the_end(self):
        if not CONFIG["readlines"]:
            self.skipTest("no readlines.exe in this build")
        lines = [("x", ("Return",)), self.CTRL_Z_LINE, ("y", ("Return",)), self.CTRL_Z_LINE]
        with Console(self.folder()) as con:
            row = self.type_at(con, "readlines again", lines)
            self.assertAfterTheEnd(con, row, ["readlines again", "x", "read: x", "^Z", "end 1",
                                              "y", "read: y", "^Z", "end 1"])
            self.assertEqual(con.errorlevel(), 2)

    def test_wc_counts_up_to_a_line_of_ctrl_z(self):
        if not CONFIG["wc"]:
            self.skipTest("no wc in this build")
        name = os.path.splitext(os.path.basename(CONFIG["wc"]))[0]
        with Console(self.folder()) as con:
            row = self.type_at(con, name)
            # 2 lines, 3 words ("ab" and the two before), 14 bytes: "one two" CR LF, "ab" 0x1A CR LF.
            self.assertAfterTheEnd(con, row, [name] + self.ECHOED + ["2 3 14"])
            self.assertEqual(con.errorlevel(), 0)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], add_help=False)
    parser.add_argument("--writer", required=True)
    parser.add_argument("--faultcases")
    parser.add_argument("--heapcases")
    parser.add_argument("--readlines", help="readlines.exe, which shows the lines it reads")
    parser.add_argument("--wc", help="examples/wc as built in the tree")
    parser.add_argument("--tool", required=True, help="consoletool.exe")
    parser.add_argument("--prefix", required=True, help="the test's own Wine prefix")
    parser.add_argument("--screenshot", help="write the disk-full case's window to this PNG")
    options, rest = parser.parse_known_args()
    for key in PROGRAMS + ("tool", "prefix", "screenshot"):
        value = getattr(options, key)
        CONFIG[key] = os.path.abspath(value) if value else None
    for key in PROGRAMS + ("tool",):
        if CONFIG[key] and not os.path.exists(CONFIG[key]):
            parser.error("no such program: %s" % CONFIG[key])
    program = unittest.main(argv=[sys.argv[0], "-v"] + rest, exit=False)
    result = program.result
    if not result.wasSuccessful():
        sys.exit(1)
    if result.skipped:
        print("skipped, this machine cannot run it all:")
        for case, reason in result.skipped:
            print("  %s: %s" % (case, reason))
        sys.exit(77)
    sys.exit(0)


if __name__ == "__main__":
    main()
