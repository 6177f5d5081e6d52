#!/usr/bin/env python3
"""Runs the cases of the runtime's tests that need a machine set up for them:

- `*ReadOnly*` of textrec_test.exe as an unprivileged user (root ignores read-only bits), with
  RTL_AS_UNPRIVILEGED=1, in that user's own Wine prefix, from a copy of the program that the user
  can read and run;
- `*DiskFull*` of textrec_test.exe with RTL_FULL_DIR set to the Wine path (Z:\\...) of a freshly
  mounted 64k tmpfs;
- cases of exitcases.exe (beside textrec_test.exe) with standard output on a console (a
  pseudo-terminal) and on a pipe: the flush slots, do_close, the frame dump's bound on a device.

Each GoogleTest case must be reported as run and passed, not skipped. Where the machine refuses
(no unprivileged user to switch to, mount refused) the case is skipped with the reason.

    python3 env_test.py --exe build/.../tests/runtime/textrec_test.exe [--prefix .../wineprefix] [-v]
"""

import argparse
import json
import os
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import winetest as wt  # noqa: E402

CONFIG = {"exe": None, "exitcases": None, "prefix": None}
ROOT = None
RUN_BOUND = 60.0


def setUpModule():
    global ROOT
    ROOT = wt.open_root(CONFIG["prefix"])


def tearDownModule():
    wt.close_all(ROOT)


def shorten(text, width=300):
    """GoogleTest's output with overlong lines cut and runs of one line folded (a failed
    comparison of file contents prints them whole)."""
    lines = []
    for line in text.splitlines():
        if len(line) > width:
            line = line[:width] + "... [%d characters]" % len(line)
        if lines and lines[-1][0] == line:
            lines[-1][1] += 1
        else:
            lines.append([line, 1])
    return "\n".join(line if n == 1 else "%s   [this line %d times]" % (line, n) for line, n in lines)


class GoogleTestCaseTest(unittest.TestCase):
    def run_gtest(self, wine, exe, gtest_filter, cwd, json_dir, env):
        """Runs exe with the filter and JSON output into json_dir; returns (Result, report)."""
        json_path = os.path.join(json_dir, "gtest-%s.json" % gtest_filter.strip("*"))
        result = wine.run(exe, ["--gtest_filter=" + gtest_filter,
                                "--gtest_output=json:" + wt.wine_path(json_path)],
                          cwd=cwd, timeout=RUN_BOUND, env=env)
        text = shorten(result.output.decode("utf-8", "replace"))
        self.assertFalse(result.timed_out, "no end within %ss:\n%s" % (RUN_BOUND, text))
        self.assertTrue(os.path.exists(json_path), "no GoogleTest report (exit %s):\n%s"
                        % (result.exit_code, text))
        with open(json_path, encoding="utf-8") as f:
            report = json.load(f)
        return result, report, text

    def assertPassedOne(self, result, report, text, name_part):
        cases = [case for suite in report.get("testsuites", []) for case in suite.get("testsuite", [])]
        self.assertEqual(len(cases), 1, "the filter selects one case:\n%s" % text)
        case = cases[0]
        self.assertIn(name_part, case["name"])
        self.assertNotEqual(case.get("result"), "SKIPPED", "skipped:\n%s" % text)
        self.assertEqual(case.get("status"), "RUN", text)
        self.assertEqual(case.get("result"), "COMPLETED", text)
        if case.get("failures"):
            self.fail("GoogleTest reports a failure:\n%s" % text)
        self.assertEqual(result.exit_code, 0, "exit code %s:\n%s" % (result.exit_code, text))
        self.assertIn("[  PASSED  ] 1 test.", text)
        self.assertNotIn("[  SKIPPED ]", text)

    def test_read_only_file_as_unprivileged_user(self):
        wine = wt.UnprivilegedWine.shared()
        exe = wine.copy_program(CONFIG["exe"])
        cwd = wine.workdir()
        result, report, text = self.run_gtest(wine, exe, "*ReadOnly*", cwd, cwd,
                                              {"RTL_AS_UNPRIVILEGED": "1"})
        self.assertPassedOne(result, report, text, "ReadOnly")

    def test_disk_full(self):
        with wt.mounted_tmpfs("64k") as full:
            out_dir = os.path.join(os.path.dirname(full), os.path.basename(full) + "-report")
            os.mkdir(out_dir)
            try:
                result, report, text = self.run_gtest(ROOT, CONFIG["exe"], "*DiskFull*", out_dir,
                                                      out_dir, {"RTL_FULL_DIR": wt.wine_path(full)})
                self.assertTrue(os.path.exists(os.path.join(full, "Output.txt")),
                                "the case wrote on the small filesystem")
            finally:
                for name in os.listdir(out_dir):
                    os.unlink(os.path.join(out_dir, name))
                os.rmdir(out_dir)
        self.assertPassedOne(result, report, text, "DiskFull")


class ConsoleTest(unittest.TestCase):
    """The standard channels on a console (a pseudo-terminal) and on a pipe, in exitcases.exe."""

    def run_case(self, name, stdout, exit_code=0):
        result = ROOT.run(CONFIG["exitcases"], [name], cwd=os.path.dirname(CONFIG["exitcases"]),
                          stdout=stdout, timeout=RUN_BOUND)
        self.assertFalse(result.timed_out, result)
        self.assertEqual(result.exit_code, exit_code, result)
        return wt.strip_terminal(result.output) if stdout == "pty" else result.output

    def test_output_channels_get_a_flush_slot_on_a_console_only(self):
        for stdout, slots in (("pty", b"1111"), ("pipe", b"0000")):
            with self.subTest(stdout=stdout):
                output = self.run_case("startstate", stdout)
                self.assertIn(b"channel faults 0\r\nflush slots " + slots + b"\r\n", output)

    def test_a_deep_chain_is_cut_after_max_frame_dump_lines_on_a_console(self):
        """The report of an error 300 calls deep: the frame dump stops after the line that passes
        max_frame_dump (8) on a console, after 257 lines elsewhere."""
        report = wt.program_arch(CONFIG["exitcases"]).fault_report
        for stdout, frames in (("pty", 9), ("pipe", 257)):
            with self.subTest(stdout=stdout):
                output = self.run_case("deep", stdout, exit_code=101)
                found = report.search(output)
                self.assertIsNotNone(found, output[:2000])
                self.assertEqual(found.start(), 0, output[:2000])
                self.assertEqual(found.group(0).count(b"\r\n"), 2 + frames + 1, output[:2000])

    def test_do_close_leaves_the_console_open(self):
        for stdout, expected in (("pty", b"written after do_close\r\n"), ("pipe", b"")):
            with self.subTest(stdout=stdout):
                self.assertEqual(self.run_case("closestdout", stdout), expected)


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--exe", default=os.environ.get("TEXTREC_TEST_EXE"))
    parser.add_argument("--prefix", default=os.environ.get("WINEPREFIX"))
    options, rest = parser.parse_known_args()
    if not options.exe or not os.path.exists(options.exe):
        parser.error("--exe textrec_test.exe is required (got %r)" % options.exe)
    CONFIG["exe"] = os.path.abspath(options.exe)
    CONFIG["exitcases"] = os.path.join(os.path.dirname(CONFIG["exe"]), "exitcases.exe")
    CONFIG["prefix"] = os.path.abspath(
        options.prefix or os.path.join(os.path.dirname(CONFIG["exe"]), "..", "..", "wineprefix"))
    unittest.main(argv=[sys.argv[0], "-v"] + rest)


if __name__ == "__main__":
    main()
