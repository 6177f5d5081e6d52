#!/usr/bin/env python3
# doc_check_test.py: the document check on the tree's README.md and docs/, and on broken documents.
"""The tree's README.md and docs/*.md must pass tests/checks/doc_check.py. So that the check is
seen to catch what it is for, a small tree of its own (a script, a preset file, a document with
a heading) passes it as written, and each break of the table below fails it with its fault.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import doc_check  # noqa: E402

SOUND = """# Title

See [the topic](docs/topic.md#a-topics-heading), [its image](docs/picture.png), [the web](https://example.org/x).
[ref]: docs/topic.md

```sh
bash scripts/run.sh --preset gcc   # a comment naming scripts/missing.sh
PRESET=gcc bash scripts/run.sh
PRESETS="gcc gcc" bash scripts/run.sh
cmake --preset gcc && cmake --build --preset gcc && ctest --preset gcc
python3 tools/x.py build/gcc/out.exe $HOME/prefix /tmp/else \\
  --also scripts/run.sh
```

```text
scripts/output-only.sh --preset nothing
```

```
$ bash scripts/run.sh
scripts/printed-by-the-run.sh
```

A link in code is not followed: `[x](nowhere.md)`.
"""

# (what is broken, the text it replaces in SOUND, its replacement, a word of the fault)
BREAKS = [
    ("a link to a missing file", "(docs/topic.md#", "(docs/gone.md#", "no such file"),
    ("a link to a missing heading", "#a-topics-heading", "#no-heading", "no such heading"),
    ("a missing image", "docs/picture.png", "docs/picture.jpg", "no such file"),
    ("a reference link to a missing file", "[ref]: docs/topic.md", "[ref]: docs/gone.md",
     "no such file"),
    ("a missing script", "bash scripts/run.sh --preset", "bash scripts/gone.sh --preset",
     "scripts/gone.sh"),
    ("a missing script on a continued line", "--also scripts/run.sh", "--also scripts/gone.sh",
     "scripts/gone.sh"),
    ("a missing script after a prompt", "$ bash scripts/run.sh", "$ bash scripts/gone.sh",
     "scripts/gone.sh"),
    ("a missing tool", "tools/x.py", "tools/y.py", "tools/y.py"),
    ("a missing configure preset", "cmake --preset gcc &&", "cmake --preset gcc-x64 &&",
     "configure preset gcc-x64"),
    ("a missing build preset", "--build --preset gcc", "--build --preset base", "build preset base"),
    ("a missing test preset", "ctest --preset gcc", "ctest --preset clang", "test preset clang"),
    ("a missing PRESET", "PRESET=gcc bash", "PRESET=clang bash", "preset clang"),
    ("a missing one of PRESETS", 'PRESETS="gcc gcc"', 'PRESETS="gcc clang"', "preset clang"),
    ("a missing preset given with =", "run.sh --preset gcc", "run.sh --preset=x64", "preset x64"),
]

PRESETS = {
    "configurePresets": [{"name": "base"}, {"name": "gcc"}],
    "buildPresets": [{"name": "gcc"}],
    "testPresets": [{"name": "gcc"}],
}


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


class DocCheckTest(unittest.TestCase):

    def test_tree_documents(self):
        run = subprocess.run([sys.executable, os.path.join(HERE, "doc_check.py"), ROOT],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def check(self, readme):
        with tempfile.TemporaryDirectory() as root:
            write(os.path.join(root, "README.md"), readme)
            write(os.path.join(root, "docs", "topic.md"),
                  "# Topic\n\n## A topic's heading\n\nBack to the [README](../README.md).\n")
            write(os.path.join(root, "docs", "picture.png"), "")
            write(os.path.join(root, "scripts", "run.sh"), "")
            write(os.path.join(root, "tools", "x.py"), "")
            write(os.path.join(root, "CMakePresets.json"), json.dumps(PRESETS))
            return doc_check.check(root)

    def test_sound_documents_pass(self):
        self.assertEqual(self.check(SOUND), [])

    def test_each_break_fails(self):
        for what, old, new, fault in BREAKS:
            with self.subTest(what):
                self.assertIn(old, SOUND)
                faults = self.check(SOUND.replace(old, new, 1))
                self.assertEqual(len(faults), 1, faults)
                self.assertIn(fault, faults[0])


if __name__ == "__main__":
    unittest.main()
