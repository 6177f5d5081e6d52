#!/usr/bin/env python3
# unwind_check.py: names the routines of an x86-64 program that Windows cannot unwind through.
"""64-bit Windows reaches a program's unhandled-exception filter only by unwinding the faulting
thread's stack with the tables of .pdata (RUNTIME_FUNCTION) and .xdata (UNWIND_INFO); where a
routine has none, or one that disagrees with its code, Windows ends the process without calling the
filter. Wine calls the filter regardless, so no run under Wine shows it; this check reads the
program's debug copy NAME.full.exe and requires of every routine of its code:

  - a RUNTIME_FUNCTION that starts at the routine and covers its code and the return address of
    each of its calls;
  - unwind codes that are its prologue, instruction for instruction: each code's kind, register,
    size or offset that of its instruction, its prolog offset the end of that instruction, no
    instruction in the prologue without a code but a stack probe's, SizeOfProlog the prologue's end;
  - outside the prologue no move of RSP but in an epilogue, unless a frame register holds the
    frame; each epilogue of the form the unwinder recognises (RSP restored by a constant or from
    the frame register, the pops of the pushed registers in reverse, ret or a jump out) and
    undoing the prologue exactly;
  - a jump out with the frame set up only into another part of the routine (GCC's .cold parts)
    whose unwind codes describe the same frame there. Such a part's codes have no prologue: all
    at prolog offset 0, they describe the frame as set up, as Windows reads them.

Allocations are taken in each form the compilers write: sub $n, add $-n and lea -n(%rsp) (the
codes ALLOC_SMALL and the two- and three-slot ALLOC_LARGE), a push of a volatile register for 8
bytes, and sub %rax after the stack probe.

An import thunk (a lone jmp *...(%rip)) is no routine of the program's code: it moves no stack, and
the unwinder takes a routine without an entry as such a leaf. A PE32 (i386) program unwinds by its
frames: the check passes it without a word, so that the link of any program may call it.

What the check cannot take (an unwind structure it cannot read, an instruction it does not know,
or a fault of its own) ends it with a line that names the program, the routine and that thing, and
exit code 3: the link fails, as for a routine that fails, and no traceback is printed.

usage: unwind_check.py PROGRAM.full.exe
exit code: 0 all pass (or a PE32 program), 1 a routine fails, 2 no such program or not a PE file,
3 the check cannot take a part of the program
"""

import os
import re
import struct
import subprocess
import sys

TOOLS = "x86_64-w64-mingw32-"
REGS = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
        "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]
# Unwind operations (UNWIND_CODE.UnwindOp).
PUSH_NONVOL, ALLOC_LARGE, ALLOC_SMALL, SET_FPREG, SAVE_NONVOL, SAVE_NONVOL_FAR = 0, 1, 2, 3, 4, 5
EPILOG, SAVE_XMM128, SAVE_XMM128_FAR, PUSH_MACHFRAME = 6, 8, 9, 10
CHAININFO = 4  # UNWIND_INFO flag: a RUNTIME_FUNCTION of the primary entry follows the codes

UNREADABLE = 3  # the exit code when the check cannot take a part of the program

IMPORT_THUNK = re.compile(r"^jmp \*0x[0-9a-f]+\(%rip\)$")
LISTS = re.compile(r"_[CD]TOR_LIST__$")  # GNU ld's lists of constructors and destructors, in .text
PADDING = re.compile(r"^((data16 |cs )*nop[wl]?\b|xchg %ax,%ax$|int3$|"
                     r"lea 0x0\(%[a-z]+(,%[er]iz,1)?\),%[a-z]+$)")

PUSH = re.compile(r"^push %(\w+)$")
POP = re.compile(r"^pop %(\w+)$")
# RSP moved by a constant: sub $n, add $n (objdump shows a negative n as its 64-bit value) or
# lea n(%rsp), the forms both compilers allocate and free a frame with.
RSP_BY_CONSTANT = re.compile(r"^(?:(sub|add) \$(0x[0-9a-f]+)|lea (-?0x[0-9a-f]+)?\(%rsp\)),%rsp$")
SUB_RAX = re.compile(r"^sub %rax,%rsp$")
PROBE_SIZE = re.compile(r"^(mov|movabs) \$(0x[0-9a-f]+),%(eax|rax)$")
CALL = re.compile(r"^call ")
SET_FRAME = re.compile(r"^(?:lea (-?0x[0-9a-f]+)?\(%rsp\)|mov %rsp),%(\w+)$")
SAVE = re.compile(r"^mov %(\w+),(-?0x[0-9a-f]+)?\(%(\w+)\)$")
SAVE_XMM = re.compile(r"^mov(?:aps|ups|apd|upd|dqa|dqu) %xmm(\d+),(-?0x[0-9a-f]+)?\(%(\w+)\)$")
VOLATILE = ("rax", "rcx", "rdx", "r8", "r9", "r10", "r11")
LEA_RSP = re.compile(r"^lea (-?0x[0-9a-f]+)?\(%(\w+)\),%rsp$")
MOV_RSP = re.compile(r"^mov %(\w+),%rsp$")
RET = re.compile(r"^(?:(?:rep|repz|bnd) )?ret[qw]?( \$0x[0-9a-f]+)?$")
JUMP = re.compile(r"^(?:bnd |notrack )?(j[a-z]+) ([0-9a-f]+) <")
# An indirect jump the unwinder takes as an epilogue's end: through memory (with REX.W or without),
# or through a register with REX.W (how compilers mark a tail call); a plain jmp *%reg is a jump
# table's.
JUMP_OUT = re.compile(r"^(?:rex\.W[RXB]* (?:notrack )?jmp \*.*|(?:notrack )?jmp \*[^%].*)$")
STACK_OPS = re.compile(r"^(push|pop|pushf|popf|pushfq|popfq|enter|leave|leaveq)\b")
WRITES_RSP = re.compile(r"^(?!(cmp|test|bt)\w*\b)\S+ .*,%(rsp|esp|sp|spl)$")


def number(text):
    return int(text, 16) if text else 0


def rsp_change(text):
    """How far an instruction that moves RSP by a constant moves it (negative: an allocation), or
    None for any other instruction."""
    m = RSP_BY_CONSTANT.match(text)
    if not m:
        return None
    if m[3] is not None or not m[1]:
        return number(m[3])
    value = number(m[2])
    value -= 1 << 64 if value >> 63 else 0
    return -value if m[1] == "sub" else value


class Unreadable(Exception):
    """A part of the program that the check cannot take: an unwind structure it cannot read, an
    instruction it does not know."""


class Pe:
    """The parts of a PE file the check reads: its kind, sections and function table."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        try:
            self._headers(self.data)
        except (struct.error, UnicodeDecodeError) as e:
            raise ValueError(f"not a PE file, or a damaged one ({e})") from e

    def _headers(self, data):
        if data[:2] != b"MZ":
            raise ValueError("not a PE file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        count = struct.unpack_from("<H", data, pe + 6)[0]
        opt_size = struct.unpack_from("<H", data, pe + 20)[0]
        opt = pe + 24
        self.magic = struct.unpack_from("<H", data, opt)[0]
        self.sections = []
        for i in range(count):
            h = opt + opt_size + 40 * i
            name = data[h:h + 8].rstrip(b"\0").decode()
            vsize, rva, raw_size, raw = struct.unpack_from("<IIII", data, h + 8)
            flags = struct.unpack_from("<I", data, h + 36)[0]
            self.sections.append((name, rva, vsize, raw, raw_size, flags))
        if self.magic != 0x20B:
            return
        self.base = struct.unpack_from("<Q", data, opt + 24)[0]
        ndirs = struct.unpack_from("<I", data, opt + 108)[0]
        self.pdata = struct.unpack_from("<II", data, opt + 112 + 8 * 3) if ndirs > 3 else (0, 0)

    def read(self, rva, size, what):
        """The size bytes at rva, as the loaded image holds them: within one section's virtual
        size, zeros past its data in the file. what names them, with their place, for a message."""
        if size == 0:
            return b""
        for name, start, vsize, raw, raw_size, _ in self.sections:
            extent = vsize or raw_size
            if start <= rva < start + extent:
                if rva + size > start + extent:
                    over = rva + size - start - extent
                    raise Unreadable(f"{what}, which runs {over} byte(s) past the end of {name}")
                off = rva - start
                data = self.data[raw + off:raw + min(off + size, raw_size)] if off < raw_size \
                    else b""
                return data.ljust(size, b"\0")
        raise Unreadable(f"{what}, which lies in no section")

    def functions(self):
        """{begin address: (end address, UNWIND_INFO rva)} of the function table."""
        rva, size = self.pdata
        table = self.read(rva, size, f"the function table (.pdata) at rva {rva:#x}")
        entries = {}
        for i in range(0, size - size % 12, 12):
            begin, end, info = struct.unpack_from("<III", table, i)
            if begin:
                entries[self.base + begin] = (self.base + end, info)
        return entries

    def code_sections(self):
        """[(start, end)] of the sections that hold code."""
        return [(self.base + rva, self.base + rva + vsize)
                for _, rva, vsize, _, _, flags in self.sections if flags & 0x20000020]


class UnwindInfo:
    """An UNWIND_INFO, read as Windows reads it: its prologue's size, frame register and offset,
    and codes as (offset in prolog, operation, register or info, value) in the order stored (latest
    first); chained, the UNWIND_INFO rva of the entry it continues. Its codes are read for their
    count alone, and the chained entry after them at the next 4-byte boundary."""

    def __init__(self, pe, rva):
        where = f"the UNWIND_INFO at rva {rva:#x}"
        head = pe.read(rva, 4, where)
        self.version, self.flags = head[0] & 7, head[0] >> 3
        self.prolog_size, count = head[1], head[2]
        self.frame_reg, self.frame_offset = head[3] & 15, (head[3] >> 4) * 16
        if self.version not in (1, 2):
            raise Unreadable(f"{where}, of version {self.version}, which Windows does not read")
        slots = struct.unpack_from(f"<{count}H", pe.read(rva + 4, 2 * count,
                                                         "the unwind codes of " + where))
        self.codes, i = [], 0
        while i < count:
            offset, op, info = slots[i] & 0xFF, (slots[i] >> 8) & 15, slots[i] >> 12
            n = code_slots(op, info, self.version)
            if n is None or op == SET_FPREG and not self.frame_reg:
                raise Unreadable(f"{where}, whose unwind operation {op} (info {info}) at prolog "
                                 f"offset {offset:#x} Windows does not read")
            if i + 1 + n > count:
                raise Unreadable(f"{where}, whose unwind operation {op} at prolog offset "
                                 f"{offset:#x} runs past its {count} slot(s)")
            words = slots[i + 1:i + 1 + n]
            if op == ALLOC_LARGE:
                value = words[0] * 8 if info == 0 else words[0] | words[1] << 16
            elif op == ALLOC_SMALL:
                value = info * 8 + 8
            elif op in (SAVE_NONVOL, SAVE_XMM128):
                value = words[0] * (8 if op == SAVE_NONVOL else 16)
            elif op in (SAVE_NONVOL_FAR, SAVE_XMM128_FAR):
                value = words[0] | words[1] << 16
            else:
                value = None
            if op != EPILOG:  # version 2 lists the epilogues too; they describe no prologue
                self.codes.append((offset, op, info, value))
            i += 1 + n
        self.chained = None
        if self.flags & CHAININFO:
            at = rva + 4 + 2 * ((count + 1) & ~1)
            entry = pe.read(at, 12, "the chained RUNTIME_FUNCTION of " + where)
            self.chained = struct.unpack_from("<III", entry)[2]


def code_slots(op, info, version):
    """The slots that follow an unwind code of op and info, or None for a code Windows does not
    read."""
    if op in (PUSH_NONVOL, ALLOC_SMALL, SET_FPREG) or op == PUSH_MACHFRAME and info <= 1:
        return 0
    if op == ALLOC_LARGE:
        return {0: 1, 1: 2}.get(info)
    if op in (SAVE_NONVOL, SAVE_XMM128):
        return 1
    if op in (SAVE_NONVOL_FAR, SAVE_XMM128_FAR):
        return 2
    return 1 if op == EPILOG and version >= 2 else None


def describe(op, info, value):
    if op == PUSH_NONVOL:
        return f"push %{REGS[info]}"
    if op in (ALLOC_SMALL, ALLOC_LARGE):
        return f"alloc {value:#x}"
    if op == SET_FPREG:
        return "set frame register"
    if op in (SAVE_NONVOL, SAVE_NONVOL_FAR):
        return f"save %{REGS[info]} at {value:#x}"
    if op in (SAVE_XMM128, SAVE_XMM128_FAR):
        return f"save %xmm{info} at {value:#x}"
    return "push machine frame"


class Frame:
    """What a routine's prologue did, as its epilogues must undo it: the registers pushed, in
    order; the bytes allocated after them; the frame register and its value (RSP on entry is 0)."""

    def __init__(self):
        self.pushes, self.alloc, self.rsp, self.fp, self.fp_value = [], 0, 0, None, None
        self.slots = {}  # register: where it is saved, relative to RSP on entry (codes only)

    def unwinding(self):
        """What an unwinder reads of the frame: its size, frame register and saved registers."""
        return self.rsp, self.fp, self.fp_value, sorted(self.slots.items())


def chained_frame(pe, info):
    """The frame that the entries a chained entry continues set up, the first of the chain first:
    their codes all done."""
    chain, seen = [], set()
    while info.chained is not None:
        if info.chained in seen:
            raise Unreadable(f"its chain of UNWIND_INFO, which comes back to rva {info.chained:#x}")
        seen.add(info.chained)
        info = UnwindInfo(pe, info.chained)
        chain.append(info)
    frame = Frame()
    for info in reversed(chain):
        apply_codes(frame, info)
    return frame


def set_up_frame(pe, info):
    """The frame past the prologue of an entry: the codes of its chain and its own all done."""
    frame = chained_frame(pe, info)
    apply_codes(frame, info)
    return frame


def apply_codes(frame, info):
    saves = []
    for _, op, reg, value in reversed(info.codes):
        if op == PUSH_NONVOL:
            frame.pushes.append(REGS[reg])
            frame.rsp -= 8
            frame.slots[REGS[reg]] = frame.rsp
        elif op in (ALLOC_SMALL, ALLOC_LARGE):
            frame.alloc += value
            frame.rsp -= value
        elif op == SET_FPREG:
            frame.fp, frame.fp_value = REGS[info.frame_reg], frame.rsp + info.frame_offset
        elif op in (SAVE_NONVOL, SAVE_NONVOL_FAR):
            saves.append((REGS[reg], value))
    # A save's offset counts from RSP where the frame register was set, or from RSP past the codes.
    base = frame.rsp if not info.frame_reg or frame.fp_value is None else \
        frame.fp_value - info.frame_offset
    frame.slots.update((reg, base + value) for reg, value in saves)


def set_up_already(info):
    """Whether an UNWIND_INFO describes a part of a routine that starts in its frame (GCC's .cold
    parts): codes but no prologue, all at prolog offset 0, which Windows takes as all done."""
    return info.prolog_size == 0 and info.codes and all(c[0] == 0 for c in info.codes)


def check_prologue(code, start, info, frame):
    """Matches the instructions of the prologue against the unwind codes, and fills frame from
    the instructions. Returns the faults found; past the first disagreement the codes and the
    instructions are out of step, so only the frame is followed on."""
    faults = []
    expected = list(reversed(info.codes))
    if expected and expected[0][1] == PUSH_MACHFRAME:
        expected.pop(0)  # the machine frame is pushed by the processor, by no instruction
    saves = []  # (instruction, its offset, the code's offset, the slot it stores to)
    probe, last_coded, i = None, 0, 0
    for i, (address, size, text) in enumerate(code):
        at, end = address - start, address + size - start
        if at >= info.prolog_size:
            break
        following = expected[0] if expected and not faults else None
        if (m := PUSH.match(text)) and m[1] in VOLATILE and following and \
                following[1] == ALLOC_SMALL and following[3] == 8:
            want = ("alloc", 8)  # clang's short way to allocate 8 bytes
            frame.alloc += 8
            frame.rsp -= 8
        elif m := PUSH.match(text):
            if (frame.alloc or frame.fp) and not faults:
                faults.append(f"pushes %{m[1]} at +{at:#x} after its allocation: no epilogue can "
                              "undo that")
            want = (PUSH_NONVOL, m[1])
            frame.pushes.append(m[1])
            frame.rsp -= 8
        elif size := allocation(text, probe):
            want = ("alloc", size)
            frame.alloc += want[1]
            frame.rsp -= want[1]
        elif m := SET_FRAME.match(text):
            want = (SET_FPREG, m[2], number(m[1]))
            frame.fp, frame.fp_value = m[2], frame.rsp + number(m[1])
        elif (m := SAVE.match(text)) and m[1] in REGS:
            want = (SAVE_NONVOL, m[1], stack_address(frame, m[3], number(m[2])))
        elif m := SAVE_XMM.match(text):
            want = (SAVE_XMM128, int(m[1]), stack_address(frame, m[3], number(m[2])))
        elif m := PROBE_SIZE.match(text):
            probe = number(m[2])
            continue
        elif CALL.match(text) and probe is not None:
            continue  # the stack probe, between its size and the allocation
        else:
            if not faults:
                faults.append(f"its prologue holds '{text}' at +{at:#x}, which no unwind code "
                              "describes")
            continue
        last_coded = end
        if faults:
            continue
        if not expected:
            faults.append(f"'{text}' at +{at:#x} in its prologue has no unwind code")
            continue
        offset, op, reg, value = expected.pop(0)
        wrong = unwind_mismatch(want, op, reg, value, info)
        if wrong:
            faults.append(f"'{text}' at +{at:#x}: its unwind code says {describe(op, reg, value)}"
                          f"{wrong}")
        elif offset != end:
            faults.append(f"the unwind code of '{text}' gives prolog offset {offset:#x}, the "
                          f"instruction ends at {end:#x}")
        elif op in (SAVE_NONVOL, SAVE_NONVOL_FAR, SAVE_XMM128, SAVE_XMM128_FAR):
            saves.append((text, at, value, want[2]))
    if faults:
        return faults
    if expected:
        offset, op, reg, value = expected[0]
        return [f"the unwind code '{describe(op, reg, value)}' at prolog offset {offset:#x} "
                "describes no instruction of its prologue"]
    if info.prolog_size != last_coded:
        return [f"SizeOfProlog is {info.prolog_size:#x}, its prologue ends at {last_coded:#x}"]
    # A saved register's offset counts from RSP where the frame register was set, or from RSP at
    # the end of the prologue when there is none.
    base = frame.rsp
    if info.frame_reg:
        base = frame.fp_value - info.frame_offset if frame.fp_value is not None else None
    return [f"'{text}' at +{at:#x} stores where its unwind code does not say (offset {value:#x} "
            "from the frame's base)"
            for text, at, value, slot in saves
            if slot is None or base is None or base + value != slot]


def allocation(text, probe):
    """The bytes that an instruction of a prologue allocates: a move of RSP down by a constant, or
    the size given to the stack probe (sub %rax,%rsp after it); 0 for any other instruction."""
    if SUB_RAX.match(text):
        return probe or 0
    change = rsp_change(text)
    return -change if change is not None and change < 0 else 0


def stack_address(frame, reg, disp):
    """The address, relative to RSP on entry, of disp(%reg) for RSP or the frame register."""
    if reg == "rsp":
        return frame.rsp + disp
    if reg == frame.fp:
        return frame.fp_value + disp
    return None


def unwind_mismatch(want, op, reg, value, info):
    """What the unwind code gets wrong about the instruction it stands for, or ''."""
    kind = want[0]
    if kind == "alloc":
        if op not in (ALLOC_SMALL, ALLOC_LARGE):
            return f" where the instruction allocates {want[1]:#x}"
        return f" where the instruction allocates {want[1]:#x}" if value != want[1] else ""
    if kind == PUSH_NONVOL:
        return "" if op == PUSH_NONVOL and REGS[reg] == want[1] else f" where it pushes %{want[1]}"
    if kind == SET_FPREG:
        if op != SET_FPREG:
            return " where it sets the frame register"
        if REGS[info.frame_reg] != want[1] or info.frame_offset != want[2]:
            return (f" (%{REGS[info.frame_reg]} = RSP + {info.frame_offset:#x}) where the "
                    f"instruction sets %{want[1]} = RSP + {want[2]:#x}")
        return ""
    if kind == SAVE_NONVOL:
        ok = op in (SAVE_NONVOL, SAVE_NONVOL_FAR) and REGS[reg] == want[1]
        return "" if ok else f" where it saves %{want[1]}"
    ok = op in (SAVE_XMM128, SAVE_XMM128_FAR) and reg == want[1]
    return "" if ok else f" where it saves %xmm{want[1]}"


def check_body(code, start, end, body_from, frame, keeps_frame):
    """The epilogues against the prologue, and every move of RSP outside them. A jump out that
    keeps_frame(target) is into another part of the routine, whose unwind codes describe the same
    frame there: neither an epilogue nor a fault."""
    faults, in_epilogue = [], set()
    texts = [t for _, _, t in code]
    # Whether the body moves RSP for good (alloca, realignment): then only the frame register
    # tells where the pushes end. A push and its pop (clang's way to load a constant) even out.
    body_moves = any(moves_rsp(t) and not restores_rsp(t, frame.fp) and not t.startswith("push ")
                     for t in texts[body_from:])
    top = -8 * len(frame.pushes)  # RSP with the pushes done and nothing allocated
    for t in range(body_from, len(code)):
        address, _, text = code[t]
        jump = JUMP.match(text)
        leaves = jump and not start <= int(jump[2], 16) < end
        if leaves and keeps_frame(int(jump[2], 16)):
            continue
        if leaves and jump[1] != "jmp":
            if frame.pushes or frame.alloc:
                faults.append(f"'{text}' at +{address - start:#x} leaves it with its frame set up")
            continue
        if not (RET.match(text) or leaves or JUMP_OUT.match(text)):
            continue
        j, pops = t - 1, []
        while j >= body_from and (m := POP.match(texts[j])):
            pops.insert(0, m[1])
            j -= 1
        level, restore = restored_rsp(texts[j] if j >= body_from else "", frame, body_moves)
        if restore == "leave":
            pops.insert(0, "rbp")
        # Pops into volatile registers ahead of the saved ones free 8 bytes each (clang's way).
        while len(pops) > len(frame.pushes) and pops[0] in VOLATILE and level is not None:
            pops.pop(0)
            level += 8
        first = j if restore else j + 1
        where = f"the epilogue at +{code[first][0] - start:#x}"
        if level != top:
            how = f"'{restore}'" if restore else "nothing"
            faults.append(f"{where} restores RSP by {how}, which does not bring it to the saved "
                          "registers")
        elif pops != frame.pushes[::-1]:
            faults.append(f"{where} pops {', '.join(pops) or 'nothing'} where undoing its "
                          f"prologue takes {', '.join(frame.pushes[::-1]) or 'nothing'}")
        in_epilogue.update(range(first, t + 1))
    for i in range(body_from, len(code)):
        if i in in_epilogue:
            continue
        if frame.fp is None and moves_rsp(texts[i]):
            faults.append(f"'{texts[i]}' at +{code[i][0] - start:#x} moves RSP outside its "
                          "prologue and epilogues, with no frame register for the unwinder")
        elif frame.fp and (texts[i] == "leave" or texts[i] == f"pop %{frame.fp}"):
            faults.append(f"'{texts[i]}' at +{code[i][0] - start:#x} drops the frame register "
                          "outside an epilogue")
    return faults


def restored_rsp(text, frame, body_moves):
    """(RSP where an epilogue's pops begin, the instruction that puts it there or None). RSP is
    restored by a constant (add $n, sub $-n, lea n(%rsp)) where nothing in the body moved it, or
    from the frame register (lea n(%fp),%rsp, mov %fp,%rsp, leave); with neither it stays where the
    prologue left it. Windows takes only add $n or lea n(%fp) for an epilogue's first instruction:
    at any other the routine's state is still the body's, which the unwind codes describe."""
    fp = frame.fp
    if (change := rsp_change(text)) is not None and change > 0:
        return (None if fp and body_moves else frame.rsp + change), text
    if (m := LEA_RSP.match(text)) and m[2] != "rsp":
        return (frame.fp_value + number(m[1]) if m[2] == fp else None), text
    if (m := MOV_RSP.match(text)) or text == "leave":
        reg = m[1] if m else "rbp"
        return (frame.fp_value if reg == fp else None), text
    return (None if fp and body_moves else frame.rsp), None


def restores_rsp(text, fp):
    """Whether text is one of an epilogue's moves of RSP: a pop, a move up by a constant, or RSP
    from the frame register."""
    m = LEA_RSP.match(text) or MOV_RSP.match(text)
    return bool(POP.match(text) or (rsp_change(text) or 0) > 0 or text == "leave" or
                m and m.groups()[-1] == fp)


def moves_rsp(text):
    return bool(STACK_OPS.match(text) or WRITES_RSP.match(text))


def objdump(*args):
    """objdump's output for args; what it says on failure, as what the check cannot take."""
    try:
        done = subprocess.run([TOOLS + "objdump", *args], capture_output=True, text=True)
    except OSError as e:
        raise Unreadable(f"the program with no {TOOLS}objdump to run ({e.strerror})") from e
    if done.returncode:
        said = done.stderr.strip().splitlines()
        raise Unreadable(f"what objdump {args[0]} reads of it "
                         f"({said[-1] if said else f'exit code {done.returncode}'})")
    return done.stdout


def disassemble(path, ranges):
    """[(address, size, instruction text)] of the code in ranges [(start, end)], by objdump."""
    found = []
    for start, end in ranges:
        listing = objdump("-d", "-z", "-w", "--no-show-raw-insn", f"--start-address={start:#x}",
                          f"--stop-address={end:#x}", path)
        part = []
        for line in listing.splitlines():
            m = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
            if m:
                text = re.sub(r"\s+", " ", re.sub(r"\s+#.*$", "", m[2])).strip()
                part.append([int(m[1], 16), 0, text])
        for k, item in enumerate(part):
            item[1] = (part[k + 1][0] if k + 1 < len(part) else end) - item[0]
        found += [tuple(item) for item in part]
    return found


class Program:
    """The routines of a PE32+ program's debug copy, with their code and unwind information."""

    def __init__(self, path):
        self.path, self.pe = path, Pe(path)
        self.entries = self.pe.functions()
        self.code = disassemble(path, self.pe.code_sections())
        names = self._symbols(path)
        # A routine starts at each routine symbol and at each function table entry; it ends where
        # the next starts, or at any other symbol of the code (a thunk, a list).
        starts = {a: n for a, (n, is_routine, _) in names.items() if is_routine}
        for begin in self.entries:
            if begin not in starts:
                before = max((a for a in starts if a < begin), default=None)
                starts[begin] = f"{starts[before]}+{begin - before:#x}" if before else f"{begin:#x}"
        bounds = sorted(set(starts) | set(names) | {e for _, e in self.pe.code_sections()})
        self.routines = [(name, begin, min((b for b in bounds if b > begin), default=begin))
                         for begin, name in sorted(starts.items())]
        self.index = {c[0]: k for k, c in enumerate(self.code)}

    def routine_code(self, begin, limit):
        """The instructions of the routine from begin to limit, without its jump tables and the
        padding after it; [] for an import thunk, which is no routine of the program's code."""
        if begin in self.index:
            k = self.index[begin]
            mine = [c for c in self.code[k:k + limit - begin] if c[0] < limit]
        else:  # an entry that the listing of the whole section reads across
            mine = disassemble(self.path, [(begin, limit)])
        mine = self._without_tables(begin, limit, mine)
        while mine and PADDING.match(mine[-1][2]):
            mine.pop()
        if len(mine) == 1 and IMPORT_THUNK.match(mine[0][2]):
            return []
        for address, _, text in mine:
            if "(bad)" in text or text.startswith(".byte"):
                raise Unreadable(f"the bytes at +{address - begin:#x}, which are no instruction "
                                 "that objdump decodes")
        return mine

    def _without_tables(self, begin, limit, code):
        """The routine's code without its jump tables: clang puts them after the routine's code,
        as 32-bit offsets from the table, which a RIP-relative lea addresses, to the routine's
        instructions. The code after a table is read again from the table's end."""
        done = set()
        while True:
            starts = {c[0] for c in code}
            for address, size, text in code:
                m = re.match(r"^lea (-?0x[0-9a-f]+)\(%rip\),%\w+$", text)
                table = address + size + number(m[1]) if m else None
                if table in done or table is None or not begin < table < limit:
                    continue
                n = 0
                while table + 4 * n + 4 <= limit:
                    offset = self.pe.read(table - self.pe.base + 4 * n, 4,
                                          f"the jump table at {table:#x}")
                    to = table + struct.unpack("<i", offset)[0]
                    if not (begin <= to < table and to in starts):
                        break
                    n += 1
                if n:
                    done.add(table)
                    rest = table + 4 * n
                    after = disassemble(self.path, [(rest, limit)]) if rest < limit else []
                    code = [c for c in code if c[0] + c[1] <= table] + after
                    break
            else:
                return code

    def _symbols(self, path):
        """{address: (demangled name, is a routine, rank)} of the symbols in code sections: typed as
        functions, or global and untyped (a routine written in assembly, an import thunk, a list of
        the linker). Local untyped symbols are labels inside routines and are left out."""
        sections = {i + 1: s for i, s in enumerate(self.pe.sections)}
        found = {}
        listing = objdump("-t", "-C", path)
        for line in listing.splitlines():
            m = re.search(r"\(sec\s+(-?\d+)\)\(fl 0x[0-9a-f]+\)\(ty\s+([0-9a-f]+)\)\(scl\s+(\d+)\) "
                          r"\(nx \d+\) 0x([0-9a-f]+) (.+)$", line)
            if not m or m[5].startswith(".") or int(m[1]) not in sections:
                continue
            _, rva, vsize, _, _, flags = sections[int(m[1])]
            address = self.pe.base + rva + int(m[4], 16)
            typed = int(m[2], 16) >> 4 == 2
            if not flags & 0x20000020 or not (typed or m[3] == "2"):
                continue
            # Of several symbols at one address the routine's own name wins over an alias: a
            # typed name first, then one that is not the linker's (___crt_xi_start__ and such).
            rank = 0 if typed else 2 if m[5].endswith("__") else 1
            if address not in found or rank < found[address][2]:
                found[address] = (m[5], not LISTS.search(m[5]), rank)
        return found

    def faults(self):
        """[(routine, address, [what is wrong], whether the check could take it)] for every
        routine that fails or that the check cannot take; an error of the check's own in one
        routine is such a routine's, named as such."""
        failed = []
        for name, begin, limit in self.routines:
            try:
                code = self.routine_code(begin, limit)
                faults = self.check(begin, limit, code) if code else []
                if faults:
                    failed.append((name, begin, faults, True))
            except Unreadable as e:
                failed.append((name, begin, [f"the check cannot take {e}"], False))
            except Exception as e:  # pylint: disable=broad-except
                failed.append((name, begin, [f"the check failed on it ({type(e).__name__}: {e})"],
                               False))
        return failed

    def check(self, begin, limit, code):
        entry = self.entries.get(begin)
        if entry is None:
            return ["no unwind information (no RUNTIME_FUNCTION starts at it)"]
        end, info_rva = entry
        if info_rva & 1:
            raise Unreadable(f"its RUNTIME_FUNCTION, whose UnwindData {info_rva:#x} points at "
                             "another entry, a form these linkers do not write")
        code_end = code[-1][0] + code[-1][1]
        faults = []
        if end < code_end:
            faults.append(f"its RUNTIME_FUNCTION ends at {end:#x}, its code at {code_end:#x}")
        for address, size, text in code:
            if CALL.match(text) and not address + size < end:
                faults.append(f"the call at +{address - begin:#x} returns to {address + size:#x}, "
                              "outside its RUNTIME_FUNCTION (a call that does not return needs an "
                              "instruction after it)")
        info = UnwindInfo(self.pe, info_rva)
        if set_up_already(info):
            frame, body_from = set_up_frame(self.pe, info), 0
        else:
            frame = chained_frame(self.pe, info)
            faults += check_prologue(code, begin, info, frame)
            body_from = next((k for k, c in enumerate(code) if c[0] - begin >= info.prolog_size),
                             len(code))
        own = set_up_frame(self.pe, info).unwinding()

        def keeps_frame(target):
            there = self.frame_at(target)
            return there is not None and there.unwinding() == own

        faults += check_body(code, begin, limit, body_from, frame, keeps_frame)
        return faults

    def frame_at(self, address):
        """The frame that the unwind codes describe at an address past its entry's prologue, or
        None."""
        for begin, (end, info_rva) in self.entries.items():
            if begin <= address < end and not info_rva & 1:
                info = UnwindInfo(self.pe, info_rva)
                return set_up_frame(self.pe, info) if address - begin >= info.prolog_size else None
        return None


def main():
    if len(sys.argv) != 2 or not os.path.isfile(sys.argv[1]):
        print("usage: unwind_check.py PROGRAM.full.exe", file=sys.stderr)
        return 2
    path = sys.argv[1]
    name = os.path.basename(path).replace(".full.exe", ".exe")
    try:
        return check_program(path, name)
    except Unreadable as e:
        print(f"error: {name}: the unwind check cannot take {e}", file=sys.stderr)
    except Exception as e:  # pylint: disable=broad-except
        print(f"error: {name}: the unwind check failed on it ({type(e).__name__}: {e})",
              file=sys.stderr)
    return UNREADABLE


def check_program(path, name):
    """Checks the program at path, named name in the messages; its exit code."""
    try:
        if Pe(path).magic != 0x20B:
            return 0  # PE32: unwound by frames, nothing to check
    except ValueError as e:
        print(f"unwind_check.py: {path}: {e}", file=sys.stderr)
        return 2
    failed = Program(path).faults()
    for routine, address, faults, _ in failed:
        print(f"error: {name}: {routine} ({address:#x}): {'; '.join(faults)}", file=sys.stderr)
    if failed:
        print(f"error: {name}: {len(failed)} routine(s) without usable unwind information: on "
              "64-bit Windows a fault in one ends the program without its exception filter",
              file=sys.stderr)
    return UNREADABLE if any(not taken for *_, taken in failed) else 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
