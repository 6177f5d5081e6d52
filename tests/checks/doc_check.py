#!/usr/bin/env python3
# doc_check.py: the links of README.md and docs/*.md, and the scripts and presets their commands name.
"""Reads README.md and docs/*.md of a source tree and lists what points at nothing:

  - a relative link or image ([text](path), [text](path#heading), [name]: path) whose file is
    missing, or whose heading is not in the Markdown file it names;
  - a command in a fenced code block (a shell block, or one with no language) that names a file of
    the tree (scripts/..., tools/..., bench/..., any top-level folder but build/) that is missing;
  - a command that names a preset (--preset X, PRESET=X, PRESETS="X Y") that CMakePresets.json
    does not define, for cmake, cmake --build and ctest, each with its own kind of preset.

In a block with lines that start with "$ ", only those lines are commands (the rest is output).
Usage: doc_check.py [ROOT]; exit 1 with one line per fault, 0 when everything is found.
"""

import glob
import json
import os
import re
import shlex
import sys

SHELL_BLOCKS = {"", "sh", "bash", "shell", "console"}
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
REFERENCE = re.compile(r"^\s*\[[^\]]+\]:\s*(\S+)")
FENCE = re.compile(r"^\s*(```+|~~~+)\s*([\w+-]*)")
INLINE_CODE = re.compile(r"`+[^`]*`+")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def documents(root):
    """The documents checked: README.md and docs/*.md, relative to the root."""
    names = ["README.md"] + sorted(
        os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    return [n for n in names if os.path.isfile(os.path.join(root, n))]


def split_blocks(text):
    """The document's prose lines (line number, text) and its fenced blocks (line, language, lines)."""
    prose, blocks, block = [], [], None
    for number, line in enumerate(text.split("\n"), 1):
        fence = FENCE.match(line)
        if block is None and fence:
            block = (number, fence.group(2).lower(), fence.group(1), [])
        elif block is not None and line.strip().startswith(block[2]) and not line.strip()[len(
                block[2]):].strip():
            blocks.append(block[:2] + (block[3],))
            block = None
        elif block is not None:
            block[3].append(line)
        else:
            prose.append((number, line))
    if block is not None:
        blocks.append(block[:2] + (block[3],))
    return prose, blocks


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, - for spaces."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    prose, _ = split_blocks(read(path))
    return {slug(m.group(1)) for _, line in prose for m in [re.match(r"#+\s+(.*)", line)] if m}


def link_faults(root, name, prose):
    faults = []
    here = os.path.dirname(os.path.join(root, name))
    for number, line in prose:
        line = INLINE_CODE.sub("", line)
        targets = [m.group(1) for m in LINK.finditer(line)]
        targets += [m.group(1) for m in [REFERENCE.match(line)] if m]
        for target in targets:
            if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # a URL: http:, https:, mailto:
            path, _, anchor = target.partition("#")
            full = os.path.normpath(os.path.join(here, path)) if path else os.path.join(root, name)
            if not os.path.exists(full):
                faults.append(f"{name}:{number}: link to {target}: no such file")
            elif anchor and full.endswith(".md") and anchor not in anchors(full):
                faults.append(f"{name}:{number}: link to {target}: no such heading")
    return faults


def commands(language, lines):
    """The command lines of a shell block, continuation lines joined, comments dropped."""
    if language not in SHELL_BLOCKS:
        return []
    prompted = any(line.startswith("$ ") for line in lines)
    result, current = [], None
    for line in lines:
        if current is None:
            if prompted and not line.startswith("$ "):
                continue
            current = line[2:] if prompted else line
        else:
            current += " " + line.strip()
        if current.endswith("\\"):
            current = current[:-1]
            continue
        result.append(current)
        current = None
    if current is not None:
        result.append(current)
    return result


def words(command):
    try:
        lexer = shlex.shlex(command, posix=True, punctuation_chars=";&|<>()")
        lexer.whitespace_split = True
        lexer.commenters = "#"
        return list(lexer)
    except ValueError:
        return command.split()


def preset_names(root):
    path = os.path.join(root, "CMakePresets.json")
    presets = json.loads(read(path)) if os.path.exists(path) else {}
    return {
        kind: {p["name"] for p in presets.get(key, [])}
        for kind, key in [("configure", "configurePresets"), ("build", "buildPresets"),
                          ("test", "testPresets")]
    }


def preset_uses(tokens):
    """(kind, name) of each preset the words of a command name; PRESET(S) go to the scripts, whose
    presets are configure, build and test presets alike."""
    uses, program, build = [], None, False
    for i, token in enumerate(tokens):
        if token in (";", "&&", "||", "|", "&", "(", ")"):
            program, build = None, False
            continue
        variable = re.match(r"PRESETS?=(.*)", token, re.S)
        if variable and program is None:
            uses += [("script", name) for name in re.split(r"[\s,]+", variable.group(1)) if name]
            continue
        if program is None and "=" not in token:
            program = os.path.basename(token)
        build = build or token == "--build"
        name = None
        if token == "--preset" and i + 1 < len(tokens):
            name = tokens[i + 1]
        elif token.startswith("--preset="):
            name = token.split("=", 1)[1]
        if name is not None:
            kind = "test" if program == "ctest" else "build" if build else "configure"
            uses.append((kind, name))
    return uses


def command_faults(root, name, blocks):
    faults = []
    folders = {f for f in os.listdir(root) if os.path.isdir(os.path.join(root, f))} - {
        "build", ".git"
    }
    presets = preset_names(root)
    presets["script"] = presets["configure"] & presets["build"] & presets["test"]
    for first, language, lines in blocks:
        for command in commands(language, lines):
            tokens = words(command)
            for token in tokens:
                path = token.split("=", 1)[-1].rstrip(":,")
                if path.split("/", 1)[0] in folders and "/" in path and not os.path.exists(
                        os.path.join(root, path)):
                    faults.append(f"{name}:{first}: command names {path}: no such file: {command}")
            for kind, preset in preset_uses(tokens):
                if preset not in presets[kind]:
                    faults.append(
                        f"{name}:{first}: command names {kind} preset {preset}: not defined: {command}")
    return faults


def check(root):
    faults = []
    for name in documents(root):
        prose, blocks = split_blocks(read(os.path.join(root, name)))
        faults += link_faults(root, name, prose) + command_faults(root, name, blocks)
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
    root = os.path.abspath(root)
    faults = check(root)
    for fault in faults:
        print(fault)
    if not faults:
        print(f"{len(documents(root))} documents: every link, script and preset found")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
