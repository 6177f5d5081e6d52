#!/usr/bin/env python3
# frame_check.py: names the routines of a runtime program that do not run in a frame of their own.
"""Reads a program's debug copy NAME.full.exe with the mingw-w64 binutils and checks each routine:
its frame set up by its first instructions (push %ebp; mov %esp,%ebp), torn down just before each
return, and no jump out of it. A fault in a routine without that is placed in its caller's frame,
and the report lacks a line. The link of every runtime program runs this and prints a warning for
each such routine (prebuilt library code, a naked routine); placement_test uses it too.

usage: frame_check.py PROGRAM.full.exe   (exit code 0 in every case but a missing program)
"""

import os
import re
import subprocess
import sys

TOOLS = "i686-w64-mingw32-"
# Runs in the frame of the routine that faulted, by design: it enters the error routine as if the
# faulting instruction had called it.
IN_ANOTHER_FRAME = {"rtl::JumpToHandleErrorFrame()"}
# Has no frame on its no-error path, by design: its one way out but the return is a jump to
# IOCheckRaise, which keeps a frame with IOCheck's return address in it (placement_test checks).
FRAMELESS_CHECK, CHECK_RAISE = "rtl::IOCheck()", "rtl::IOCheckRaise()"

# The code symbols that are no routines of their own: an import thunk's jump through the import
# table, and the linker's lists of constructors and destructors.
IMPORT_THUNK = re.compile(r"^jmp \*0x[0-9a-f]+$")
LISTS = re.compile(r"_[CD]TOR_LIST__$")
# Instructions that only fill space between or inside routines.
PADDING = re.compile(r"^(nop|xchg %ax,%ax|lea 0x0\(%[a-z]+(,%eiz,1)?\),%[a-z]+|int3)")
# GCC's frame set-up for a routine whose locals want more alignment than the stack has: it copies
# the return address above the realigned stack, and the frame links to the copy.
REALIGNED = re.compile(r"^lea 0x4\(%esp\),%ecx; and \$0x[0-9a-f]+,%esp; push -0x4\(%ecx\); ")


def tool(name, *args):
    return subprocess.run([TOOLS + name, *args], capture_output=True, text=True,
                          check=True).stdout


class Code:
    """The routines of a program's debug copy: {name: [(address, instruction text)]}, names
    demangled."""

    def __init__(self, exe):
        self.full = exe if exe.endswith(".full.exe") else exe[:-4] + ".full.exe"
        kinds = self._symbol_kinds()
        self.routines, current = {}, None
        listing = tool("objdump", "-d", "-C", "--no-show-raw-insn", self.full)
        for line in listing.splitlines():
            head = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
            if head:
                kind = kinds.get(head.group(1))
                if kind == "routine" or kind == "global" and not LISTS.search(head.group(1)):
                    current = self.routines.setdefault(head.group(1), [])
                elif kind != "label":  # a label belongs to its routine; anything else ends it
                    current = None
                continue
            m = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
            if m and current is not None:
                current.append((int(m.group(1), 16), re.sub(r"\s+", " ", m.group(2)).strip()))
        for name, code in list(self.routines.items()):
            if not code or IMPORT_THUNK.match(code[0][1]):
                del self.routines[name]

    def _symbol_kinds(self):
        """{name: "routine" | "global" | "label"}: routines are typed as functions; a global
        untyped symbol of the code is a routine written in assembly, an import thunk or one of the
        linker's lists; a local untyped one is a label inside a routine."""
        kinds = {}
        for line in tool("objdump", "-t", "-C", self.full).splitlines():
            m = re.search(r"\(ty\s+([0-9a-f]+)\)\(scl\s+(\d+)\) \(nx \d+\) 0x[0-9a-f]+ (.+)$", line)
            if m and not m.group(3).startswith("."):
                typed, storage, name = m.groups()
                kinds[name] = ("routine" if typed == "20" else
                               "label" if storage in ("3", "6") else "global")
        return kinds

    def routine(self, prefix):
        """The one routine whose name starts with prefix (a clone's suffix may follow)."""
        found = [n for n in self.routines if n.startswith(prefix)]
        assert len(found) == 1, (prefix, found)
        return found[0], self.routines[found[0]]

    def returns_from(self, caller, callee):
        """The return addresses of the calls of callee (a name prefix) in caller."""
        _, code = self.routine(caller)
        pattern = re.compile(r"^call [0-9a-f]+ <" + re.escape(callee))
        return [code[i + 1][0] for i, (_, text) in enumerate(code[:-1]) if pattern.match(text)]

    def indirect_return(self, caller):
        """The return address of the one call through a register in caller."""
        _, code = self.routine(caller)
        found = [code[i + 1][0] for i, (_, t) in enumerate(code[:-1]) if t.startswith("call *%")]
        assert len(found) == 1, (caller, found)
        return found[0]

    def frame_faults(self):
        """{routine: [what is wrong]} for every routine that breaks its frame."""
        found = {n: frame_faults(code) for n, code in self.routines.items()
                 if n not in IN_ANOTHER_FRAME and n != FRAMELESS_CHECK}
        return {n: f for n, f in found.items() if f}

    def instruction(self, routine, pattern):
        """The address of the one instruction of routine that matches pattern."""
        _, code = self.routine(routine)
        found = [a for a, text in code if re.search(pattern, text)]
        assert len(found) == 1, (routine, pattern, code)
        return found[0]


def frame_faults(code):
    """What keeps a routine's instructions from running in its own frame: the frame not set up
    first, an instruction between its tear-down and the return, a jump out of the routine."""
    start, end = code[0][0], code[-1][0] + 1
    body = [(a, t) for a, t in code if not PADDING.match(t)]
    texts = [t for _, t in body]
    faults = []
    opening = "; ".join(texts[:5])
    if not (opening.startswith("push %ebp; mov %esp,%ebp") or REALIGNED.match(opening)):
        faults.append("opens with " + "; ".join(texts[:3]))
    for i, (address, text) in enumerate(body):
        if text.startswith("ret") and (i == 0 or texts[i - 1] not in ("pop %ebp", "leave")):
            faults.append(f"{texts[i - 1]} after the frame at {address:x}")
        jump = re.match(r"^j\w+ ([0-9a-f]+) <", text)
        if jump and not start <= int(jump.group(1), 16) < end:
            faults.append(f"jumps out at {address:x}: {text}")
    return faults


def main():
    if len(sys.argv) != 2 or not os.path.isfile(sys.argv[1]):
        print("usage: frame_check.py PROGRAM.full.exe", file=sys.stderr)
        return 2
    code = Code(sys.argv[1])
    name = os.path.basename(sys.argv[1]).replace(".full.exe", ".exe")
    for routine, faults in sorted(code.frame_faults().items()):
        print(f"warning: {name}: {routine} does not run in a frame of its own ({faults[0]}): a "
              "fault inside it is reported without the line of its caller's call", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
