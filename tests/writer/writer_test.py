#!/usr/bin/env python3
"""System tests of writer.exe under Wine, each in a fresh folder and
bounded in time.

    python3 writer_test.py --writer build/.../src/main/writer.exe \
        [--try-open-exe build/.../tests/runtime/textrec_test.exe] [--prefix build/.../wineprefix] \
        [unittest options, e.g. -v or a test name]

The prefix's wineserver is the CTest fixture's (wine_start); when none runs, the tests start one
and end it afterwards. Tests that need an unprivileged user (root ignores read-only bits) run
as `nobody` with a Wine prefix of its own, made once per run; disk-full tests mount a 64k tmpfs.
Either is skipped, with the reason, where the machine refuses it.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import winetest as wt  # noqa: E402

GENERIC_READ = 0x80000000
GENERIC_WRITE = 0x40000000
ERROR_SHARING_VIOLATION = 32

CONFIG = {"writer": None, "try_open": None, "prefix": None, "arch": None, "header": None}
ROOT = None  # the Wine of the build tree's prefix
_USER = {"wine": None, "skip": None, "writer": None}

# Bounds, in seconds. An error exit takes well under a second; startup of a warm Wine ~0.1 s.
END_BOUND = 15.0    # a run that must end by itself
START_BOUND = 15.0  # for the first block of Output.txt to appear

def setUpModule():
    global ROOT
    ROOT = wt.open_root(CONFIG["prefix"])


def tearDownModule():
    wt.close_all(ROOT)


def unprivileged():
    """(UnprivilegedWine, path of its copy of writer.exe); made on first use, reused after."""
    if _USER["skip"] is not None:
        raise unittest.SkipTest(_USER["skip"])
    if _USER["wine"] is None:
        try:
            wine = wt.UnprivilegedWine.shared()
        except unittest.SkipTest as e:
            _USER["skip"] = str(e)
            raise
        _USER["wine"] = wine
        _USER["writer"] = wine.copy_program(CONFIG["writer"])
    return _USER["wine"], _USER["writer"]


class WriterTestCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="writer-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.output_txt = os.path.join(self.dir, "Output.txt")

    # --- checks -------------------------------------------------------------------------------

    def assertReport(self, data, code):
        """data is exactly the run-time error report for `code`; returns (ErrorAddr, the return
        address into start-up) as integers."""
        arch = CONFIG["arch"]
        m = arch.writer_report.fullmatch(data)
        self.assertIsNotNone(m, "not a four-line report: %r" % data)
        self.assertEqual(int(m["code"]), code, data)
        self.assertEqual(m["addr2"], m["addr"], "line 2 repeats the error address: %r" % data)
        self.assertNotEqual(m["base"], m["addr"], "line 3 is the return into start-up: %r" % data)
        # Three addresses of the pointer's width, and nothing else: 58 bytes for 5 on i386.
        self.assertEqual(len(data), 33 + len(str(code)) + 3 * arch.digits, data)
        self.assertEqual(data.count(b"\r\n"), 4)
        self.assertNotIn(b"\n", data.replace(b"\r\n", b""))
        addr, base = int(m["addr"], 16), int(m["base"], 16)
        # At the image's fixed base, both are addresses of the program's code.
        self.assertTrue(CONFIG["header"].in_code(addr), "error address outside the code: %r" % data)
        self.assertTrue(CONFIG["header"].in_code(base), "line 3 outside the code: %r" % data)
        return addr, base

    def assertHelloPrefix(self, path, whole_blocks=False, min_size=1):
        size = os.path.getsize(path)
        self.assertGreaterEqual(size, min_size, path)
        if whole_blocks:
            self.assertEqual(size % wt.BLOCK, 0, "size %d is not a multiple of 256" % size)
        diff = wt.first_difference(path)
        self.assertIsNone(diff, "%s differs from the repetition at byte %s" % (path, diff))
        return size

    def assertEnded(self, result, code):
        self.assertFalse(result.timed_out, "did not end by itself: %r" % result)
        self.assertEqual(result.exit_code, code, result)

    # --- runs ---------------------------------------------------------------------------------

    def start_writer(self, cwd=None, args=(), stdout="pipe", wine=None, exe=None):
        running = (wine or ROOT).start(exe or CONFIG["writer"], args, cwd=cwd or self.dir,
                                        stdout=stdout)
        self.addCleanup(running.finish)  # kills it, should a check fail while it runs
        return running

    def wait_for_blocks(self, running, path, blocks=1):
        grown = wt.wait_until(lambda: wt.file_size(path) >= blocks * wt.BLOCK or not running.running(),
                              START_BOUND)
        if not running.running():
            self.fail("the writer ended: %r" % running.finish())
        self.assertTrue(grown and wt.file_size(path) >= blocks * wt.BLOCK,
                        "Output.txt did not grow to %d blocks" % blocks)

    def starts_new(self, blocks):
        """Output.txt begins with the line and holds at least that many blocks."""
        try:
            with open(self.output_txt, "rb") as f:
                return f.read(5) == b"Hello" and wt.file_size(self.output_txt) >= blocks * wt.BLOCK
        except OSError:
            return False

    def kill(self, running):
        if not running.running():
            self.fail("the writer ended by itself: %r" % running.finish())
        running.kill()
        result = running.finish()
        self.assertEqual(result.exit_code, -9, result)
        return result

    def run_writer(self, cwd=None, args=(), stdout="pipe", wine=None, exe=None, **kw):
        return (wine or ROOT).run(exe or CONFIG["writer"], args, cwd=cwd or self.dir, stdout=stdout,
                                  timeout=END_BOUND, **kw)


class OutputFileTest(WriterTestCase):
    """The file and its blocks."""

    def test_killed_writer_leaves_whole_blocks_of_the_repetition(self):
        running = self.start_writer()
        self.wait_for_blocks(running, self.output_txt, 4)
        sizes = []
        for _ in range(5):  # while it runs, the file grows by whole blocks only
            sizes.append(wt.file_size(self.output_txt))
            time.sleep(0.01)
        result = self.kill(running)
        self.assertEqual(result.output, b"", "nothing on standard output")
        for size in sizes:
            self.assertEqual(size % wt.BLOCK, 0, sizes)
        self.assertHelloPrefix(self.output_txt, whole_blocks=True, min_size=4 * wt.BLOCK)
        self.assertEqual(os.listdir(self.dir), ["Output.txt"])

    def test_existing_output_txt_is_emptied_first(self):
        big = 1 << 30  # far more than the writer writes before it is killed
        for old_size in (7, 300, 100_000, big):
            with self.subTest(old_size=old_size):
                with open(self.output_txt, "wb") as f:
                    if old_size == big:  # sparse, with old bytes at both ends
                        f.write(b"X" * 4096)
                        f.truncate(big)
                        f.seek(big - 4096)
                        f.write(b"Y" * 4096)
                    else:
                        f.write(b"X" * old_size)
                running = self.start_writer()
                # The old bytes all say X or Y: wait for the new file's own first blocks.
                rewritten = wt.wait_until(lambda: self.starts_new(2) or not running.running(),
                                          START_BOUND)
                self.assertTrue(rewritten and self.starts_new(2), "Output.txt was not rewritten")
                self.kill(running)
                size = self.assertHelloPrefix(self.output_txt, whole_blocks=True)
                if old_size == big:
                    self.assertLess(size, big, "Output.txt was not emptied")
                os.unlink(self.output_txt)

    def test_arguments_change_nothing(self):
        args = ["a", "--help", "/?", "Output.txt", "x y", "-1"]
        running = self.start_writer(args=args, stdout="pty")
        self.wait_for_blocks(running, self.output_txt, 4)
        result = self.kill(running)
        self.assertEqual(wt.strip_terminal(result.output), b"", result)
        self.assertHelloPrefix(self.output_txt, whole_blocks=True)
        self.assertEqual(os.listdir(self.dir), ["Output.txt"])
        # and the same failure with and without them
        os.unlink(self.output_txt)
        os.mkdir(self.output_txt)
        with_args = self.run_writer(args=args)
        without = self.run_writer()
        self.assertEnded(with_args, 5)
        self.assertEnded(without, 5)
        self.assertEqual(with_args.output, without.output)
        self.assertReport(with_args.output, 5)

    def test_console_shows_nothing_while_the_writer_runs(self):
        running = self.start_writer(stdout="pty")
        self.wait_for_blocks(running, self.output_txt, 4)
        time.sleep(0.3)
        result = self.kill(running)
        self.assertEqual(wt.strip_terminal(result.output), b"", result)
        self.assertHelloPrefix(self.output_txt, whole_blocks=True)


class SharingTest(WriterTestCase):
    """The file is held without sharing."""

    def try_open(self, path, access):
        exe = CONFIG["try_open"]
        result = ROOT.run(exe, ["--try-open", access, wt.wine_path(path)], cwd=self.dir,
                          timeout=END_BOUND)
        self.assertFalse(result.timed_out, result)
        return result.exit_code

    def test_other_opens_fail_with_a_sharing_violation(self):
        running = self.start_writer()
        self.wait_for_blocks(running, self.output_txt)
        if CONFIG["try_open"]:
            for access in (GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE):
                with self.subTest(access=hex(access)):
                    self.assertEqual(self.try_open(self.output_txt, access), ERROR_SHARING_VIOLATION)
        typed = ROOT.run("cmd", ["/c", "type", "Output.txt"], cwd=self.dir, timeout=END_BOUND)
        self.assertFalse(typed.timed_out, typed)
        self.assertNotEqual(typed.exit_code, 0, typed)
        self.assertNotIn(b"Hello", typed.output)
        self.assertTrue(running.running())
        self.kill(running)
        if CONFIG["try_open"]:  # the check itself can see an open that succeeds
            self.assertTrue(wt.wait_until(lambda: self.try_open(self.output_txt, GENERIC_READ) == 0,
                                          5.0, 0.05), "Output.txt stays held after the kill")
        os.truncate(self.output_txt, 4 * wt.BLOCK)  # keep what cmd types short
        typed = ROOT.run("cmd", ["/c", "type", "Output.txt"], cwd=self.dir, timeout=END_BOUND)
        self.assertEqual(typed.exit_code, 0, typed)
        self.assertTrue(typed.output.startswith(HELLO_START), typed)

    def test_second_writer_ends_with_error_5_and_the_first_keeps_writing(self):
        first = self.start_writer()
        self.wait_for_blocks(first, self.output_txt)
        second = self.run_writer()
        self.assertEnded(second, 5)
        self.assertReport(second.output, 5)
        self.assertTrue(first.running(), "the first writer ended")
        size = wt.file_size(self.output_txt)
        self.assertTrue(wt.wait_until(lambda: wt.file_size(self.output_txt) > size, 5.0),
                        "the first writer's file stopped growing at %d" % size)
        self.kill(first)
        self.assertHelloPrefix(self.output_txt, whole_blocks=True)


class CreationFailureTest(WriterTestCase):
    """Output.txt cannot be created: error 5, nothing written."""

    def test_directory_named_output_txt(self):
        os.mkdir(self.output_txt)
        result = self.run_writer()
        self.assertEnded(result, 5)
        self.assertReport(result.output, 5)
        self.assertEqual(os.listdir(self.dir), ["Output.txt"])
        self.assertTrue(wt.is_directory_empty(self.output_txt))

    def test_report_goes_to_redirected_stdout_file_at_exit(self):
        os.mkdir(self.output_txt)
        stdout_file = os.path.join(tempfile.gettempdir(), "writer-test-stdout-%d.txt" % os.getpid())
        self.addCleanup(lambda: os.path.exists(stdout_file) and os.unlink(stdout_file))
        result = self.run_writer(stdout="file", stdout_path=stdout_file)
        self.assertEnded(result, 5)
        self.assertReport(result.output, 5)
        self.assertTrue(wt.is_directory_empty(self.output_txt))

    def test_report_for_5_on_a_console(self):
        os.mkdir(self.output_txt)
        result = self.run_writer(stdout="pty")
        self.assertEnded(result, 5)
        self.assertReport(wt.strip_terminal(result.output), 5)

    def test_read_only_output_txt_as_unprivileged_user(self):
        wine, exe = unprivileged()
        cwd = wine.workdir()
        path = os.path.join(cwd, "Output.txt")
        for stdout in ("pipe", "file", "pty"):
            with self.subTest(stdout=stdout):
                with open(path, "wb") as f:
                    f.write(b"old")
                wine.chown(path)
                os.chmod(path, 0o444)
                result = self.run_writer(cwd=cwd, wine=wine, exe=exe, stdout=stdout)
                self.assertEnded(result, 5)
                output = wt.strip_terminal(result.output) if stdout == "pty" else result.output
                self.assertReport(output, 5)
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), b"old", "nothing written")
                self.assertEqual(os.listdir(cwd), ["Output.txt"])
                os.unlink(path)

    def test_current_directory_without_write_rights_as_unprivileged_user(self):
        wine, exe = unprivileged()
        cwd = wine.workdir(owned=False, mode=0o555)
        self.addCleanup(os.chmod, cwd, 0o755)
        result = self.run_writer(cwd=cwd, wine=wine, exe=exe)
        self.assertEnded(result, 5)
        self.assertReport(result.output, 5)
        self.assertEqual(os.listdir(cwd), [])


class DiskFullTest(WriterTestCase):
    """A write fails: error 101; the report only where it is written line by line."""

    def run_on_full_disk(self, stdout, **kw):
        with wt.mounted_tmpfs("64k") as full:
            result = self.run_writer(cwd=full, stdout=stdout, **kw)
            self.assertEnded(result, 101)
            path = os.path.join(full, "Output.txt")
            size = self.assertHelloPrefix(path)
            self.assertLessEqual(size, 64 * 1024)
            self.assertEqual(os.listdir(full), ["Output.txt"])
        return result

    def test_console_gets_the_report(self):
        result = self.run_on_full_disk("pty")
        self.assertReport(wt.strip_terminal(result.output), 101)

    def test_pipe_gets_no_report(self):
        result = self.run_on_full_disk("pipe")
        self.assertEqual(result.output, b"")

    def test_file_gets_no_report(self):
        stdout_file = os.path.join(self.dir, "stdout.txt")
        result = self.run_on_full_disk("file", stdout_path=stdout_file)
        self.assertEqual(result.output, b"")


class ReportTest(WriterTestCase):
    """The report's addresses: the check that failed, then the return into start-up."""

    def test_addresses_of_the_two_kinds_of_failure(self):
        os.mkdir(self.output_txt)
        created = self.run_writer()
        self.assertEnded(created, 5)
        addr5, base5 = self.assertReport(created.output, 5)
        with wt.mounted_tmpfs("64k") as full:
            written = self.run_writer(cwd=full, stdout="pty")
        self.assertEnded(written, 101)
        addr101, base101 = self.assertReport(wt.strip_terminal(written.output), 101)
        self.assertEqual(base5, base101, "both end in the body called from start-up")
        self.assertNotEqual(addr5, addr101, "the check after Rewrite is not a check in the loop")
        again = self.run_writer()
        self.assertEqual(again.output, created.output, "the same build reports the same addresses")


class MissingStdoutTest(WriterTestCase):
    """Without a usable standard output the report is lost, the exit code stays."""

    KINDS = ("closed", "broken-pipe", "devnull")

    def test_creation_failure(self):
        os.mkdir(self.output_txt)
        for kind in self.KINDS:
            with self.subTest(stdout=kind):
                self.assertEnded(self.run_writer(stdout=kind), 5)
                self.assertTrue(wt.is_directory_empty(self.output_txt))

    def test_disk_full(self):
        for kind in self.KINDS:
            with self.subTest(stdout=kind):
                with wt.mounted_tmpfs("64k") as full:
                    self.assertEnded(self.run_writer(cwd=full, stdout=kind), 101)
                    self.assertHelloPrefix(os.path.join(full, "Output.txt"))


HELLO_START = wt.HELLO_LINE * 3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], add_help=False)
    parser.add_argument("--writer", default=os.environ.get("WRITER_EXE"))
    parser.add_argument("--try-open-exe", default=os.environ.get("TRY_OPEN_EXE"))
    parser.add_argument("--prefix", default=os.environ.get("WINEPREFIX"))
    options, rest = parser.parse_known_args()
    if not options.writer:
        parser.error("--writer EXE is required")
    CONFIG["writer"] = os.path.abspath(options.writer)
    if options.try_open_exe and os.path.exists(options.try_open_exe):
        CONFIG["try_open"] = os.path.abspath(options.try_open_exe)
    CONFIG["prefix"] = os.path.abspath(
        options.prefix or os.path.join(os.path.dirname(CONFIG["writer"]), "..", "..", "wineprefix"))
    if not os.path.exists(CONFIG["writer"]):
        parser.error("no such program: %s" % CONFIG["writer"])
    CONFIG["arch"] = wt.program_arch(CONFIG["writer"])
    CONFIG["header"] = wt.PeHeader(CONFIG["writer"])  # at its fixed base: no relocations
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
