#!/usr/bin/env python3
# frame_check.py: names the routines of a runtime program that do not run in a frame of their own.
"""Reads a program's debug copy NAME.full.exe with the mingw-w64 binutils of its architecture (by
its PE header's machine) and checks each routine: no jump out of it (a call turned into a jump
leaves the report without the line of its caller); on i386 also its frame set up by its first
instructions (push %ebp; mov %esp,%ebp) and torn down just before each return (a fault in a routine
without its frame is placed in its caller's frame, and the report lacks a line). On x86-64 frames
are found by the unwind information, which unwind_check.py checks. The link of every runtime
program runs this and prints a warning for each such routine (prebuilt library code, a naked
routine); placement_test uses it too.

usage: frame_check.py PROGRAM.full.exe   (exit code 0 in every case but a missing program)
"""

import os
import re
import struct
import subprocess
import sys

# The binutils of each architecture, by the PE header's machine field.
ARCHES = {0x014C: ("i386", "i686-w64-mingw32-"), 0x8664: ("x86_64", "x86_64-w64-mingw32-")}
# Runs in the frame of the routine that faulted, by design: it enters the error routine as if the
# faulting instruction had called it.
IN_ANOTHER_FRAME = {"rtl::JumpToHandleErrorFrame()"}
# Has no frame on its no-error path, by design: its one way out but the return is a jump to
# IOCheckRaise, which keeps a frame with IOCheck's return address in it (placement_test checks).
FRAMELESS_CHECKS = {"rtl::IOCheck(rtl::ThreadVars&)"}
CHECK_RAISE = "rtl::IOCheckRaise()"
# Runs no instruction that can fault, and calls nothing: GCC's lookup of the thread's block.
FAULTLESS = {"rtl::CurrentThread()"}

# The code symbols that are no routines of their own: an import thunk's jump through the import
# table, and the linker's lists of constructors and destructors.
IMPORT_THUNK = re.compile(r"^jmp \*0x[0-9a-f]+(\(%rip\).*)?$")
LISTS = re.compile(r"_[CD]TOR_LIST__$")
# Instructions that only fill space between or inside routines.
PADDING = re.compile(r"^((cs |data16 )*nop|xchg %ax,%ax|lea 0x0\(%[a-z]+(,%eiz,1)?\),%[a-z]+|int3)")
# GCC's frame set-up for a routine whose locals want more alignment than the stack has: it copies
# the return address above the realigned stack, and the frame links to the copy.
REALIGNED = re.compile(r"^lea 0x4\(%esp\),%ecx; and \$0x[0-9a-f]+,%esp; push -0x4\(%ecx\); ")


def machine(path):
    """The PE header's machine field of a program."""
    with open(path, "rb") as f:
        data = f.read(4096)
    pe = struct.unpack_from("<I", data, 0x3C)[0] if data[:2] == b"MZ" else 0
    if not pe or data[pe:pe + 4] != b"PE\0\0":
        raise ValueError(f"{path} is not a PE program")
    return struct.unpack_from("<H", data, pe + 4)[0]


class Code:
    """The routines of a program's debug copy: {name: [(address, instruction text)]}, names
    demangled; arch is "i386" or "x86_64"."""

    def __init__(self, exe):
        self.full = exe if exe.endswith(".full.exe") else exe[:-4] + ".full.exe"
        self.arch, self.tools = ARCHES[machine(self.full)]
        kinds = self._symbol_kinds()
        self.routines, current = {}, None
        listing = self.tool("objdump", "-d", "-C", "--no-show-raw-insn", self.full)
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

    def tool(self, name, *args):
        return subprocess.run([self.tools + name, *args], capture_output=True, text=True,
                              check=True).stdout

    def _symbol_kinds(self):
        """{name: "routine" | "global" | "label"}: routines are typed as functions; a global
        untyped symbol of the code is a routine written in assembly, an import thunk or one of the
        linker's lists; a local untyped one is a label inside a routine."""
        kinds = {}
        for line in self.tool("objdump", "-t", "-C", self.full).splitlines():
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
        found = {n: frame_faults(code, self.arch == "i386") for n, code in self.routines.items()
                 if n not in IN_ANOTHER_FRAME | FRAMELESS_CHECKS | FAULTLESS}
        return {n: f for n, f in found.items() if f}

    def instruction(self, routine, pattern):
        """The address of the one instruction of routine that matches pattern."""
        _, code = self.routine(routine)
        found = [a for a, text in code if re.search(pattern, text)]
        assert len(found) == 1, (routine, pattern, code)
        return found[0]


def frame_faults(code, ebp_frame):
    """What keeps a routine's instructions from running in its own frame: a jump out of the
    routine; with ebp_frame (i386) also the frame not set up first, an instruction between its
    tear-down and the return."""
    start, end = code[0][0], code[-1][0] + 1
    body = [(a, t) for a, t in code if not PADDING.match(t)]
    texts = [t for _, t in body]
    faults = []
    opening = "; ".join(texts[:5])
    if ebp_frame and not (opening.startswith("push %ebp; mov %esp,%ebp") or
                          REALIGNED.match(opening)):
        faults.append("opens with " + "; ".join(texts[:3]))
    for i, (address, text) in enumerate(body):
        if (ebp_frame and text.startswith("ret") and
                (i == 0 or texts[i - 1] not in ("pop %ebp", "leave"))):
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
