#!/usr/bin/env python3
# unwind_check.py: names the routines of an x86-64 program that Windows cannot unwind through.
"""64-bit Windows reaches a program's unhandled-exception filter only by unwinding the faulting
thread's stack with the tables of .pdata (RUNTIME_FUNCTION) and .xdata (UNWIND_INFO); where a
routine has none, or one that disagrees with its code, Windows ends the process without calling the
filter. Wine calls the filter regardless, so no run under Wine shows it. This check reads the
program's debug copy NAME.full.exe (with pefile) and decodes its code (with capstone), and judges
every routine as Windows' unwinder does:

  - it follows each routine's instructions on every path from its start, keeping what they did to
    RSP, to the registers Windows keeps across calls (RBX, RBP, RSI, RDI, R12 to R15, XMM6 to
    XMM15) and to the stack slots where copies of them and the return address lie;
  - at every instruction boundary it unwinds that state as Windows would there: with no
    RUNTIME_FUNCTION covering the address, as a leaf (the return address on top of the stack); in
    an epilogue of the form Windows recognises (add $n,%rsp or lea n(%fp),%rsp, pops, then ret or
    a jump out of the function), by running the epilogue on; in the prologue, by the codes whose
    prolog offsets the instructions have reached; elsewhere by all the codes, a chained entry's
    included;
  - the unwind must find the return address and give back every kept register's caller value.

So any prologue whose effect its codes describe passes, whatever its instructions (VEX or legacy
saves, endbr64, nops, no-op leas, the stack probe reached through a register); moves of RSP inside
a body that a frame register holds are taken, as the unwinder takes them; a leaf that moves neither
RSP nor a kept register needs no entry; a jump within the routine is no epilogue, while an
unconditional jump out of the function is one (Windows takes it for a tail call). A jump out with
the frame set up (into GCC's .cold parts) passes where the unwind information at its target
describes the frame as it is, and the part's code is followed in that state (Windows takes an
unconditional jmp there for a tail call; a jmp cannot fault, so only one that a call returns to is
refused). A long jump (RSP and RBP loaded, then a jump through a register) has left the
activation: the moves between are not judged. An indirect jump that
Windows does not take for a tail call is a jump within the routine: its targets are the routine's
blocks that no other path reaches.

Only stores of a kept register's value into the stack are followed as saves; other stores are not
(a program may damage its own frame on purpose). An instruction that capstone does not know is
decoded by the toolchain's objdump, the register it names last taken as written. The stack probe
(mov $n,%eax; call; sub %rax,%rsp) keeps RAX. An import thunk (jmp *...(%rip)) is such a leaf. A PE32 (i386) program
unwinds by its frames: the check passes it without a word, so that the link of any program may
call it.

usage: unwind_check.py PROGRAM.full.exe
exit code: 0 all pass (or a PE32 program), 1 a routine fails (each named with the instruction and
the reason), 2 usage or no such file, 3 what the check cannot take (a file that is no PE, an unwind
structure it cannot read, bytes that are no instruction, a missing library, an error of its own),
with a message and no traceback.
"""

import bisect
import os
import re
import struct
import subprocess
import sys

REGS = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
        "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]
# Unwind operations (UNWIND_CODE.UnwindOp).
PUSH_NONVOL, ALLOC_LARGE, ALLOC_SMALL, SET_FPREG, SAVE_NONVOL, SAVE_NONVOL_FAR = 0, 1, 2, 3, 4, 5
EPILOG, SAVE_XMM128, SAVE_XMM128_FAR, PUSH_MACHFRAME = 6, 8, 9, 10
CHAININFO = 4  # UNWIND_INFO flag: a RUNTIME_FUNCTION of the primary entry follows the codes

UNREADABLE = 3  # the exit code when the check cannot take a part of the program

# The registers a routine keeps for its caller (the Windows x64 calling convention).
KEPT = ("rbx", "rbp", "rsi", "rdi", "r12", "r13", "r14", "r15") + \
    tuple(f"xmm{n}" for n in range(6, 16))
VOLATILE = ("rax", "rcx", "rdx", "r8", "r9", "r10", "r11") + tuple(f"xmm{n}" for n in range(6))
SAVE_MOVES = {"movaps", "movups", "movapd", "movupd", "movdqa", "movdqu",
              "vmovaps", "vmovups", "vmovapd", "vmovupd", "vmovdqa", "vmovdqu"}
# GNU ld's lists of constructors and destructors lie in .text: data, no routines.
LISTS = ("_CTOR_LIST__", "_DTOR_LIST__")
STATES_PER_ADDRESS = 8  # more states at one address: RSP is taken as unknown there (a loop)


def full_register(name):
    """The register that a capstone register name is part of: eax -> rax, r8b -> r8, ymm6 ->
    xmm6; None for any other (flags, segments, rip)."""
    if name in REGS:
        return name
    if name[:1] in "xyz" and name[1:3] == "mm":
        return "xmm" + name[3:]
    base = {"eax": "rax", "ax": "rax", "al": "rax", "ah": "rax", "ecx": "rcx", "cx": "rcx",
            "cl": "rcx", "ch": "rcx", "edx": "rdx", "dx": "rdx", "dl": "rdx", "dh": "rdx",
            "ebx": "rbx", "bx": "rbx", "bl": "rbx", "bh": "rbx", "esp": "rsp", "sp": "rsp",
            "spl": "rsp", "ebp": "rbp", "bp": "rbp", "bpl": "rbp", "esi": "rsi", "si": "rsi",
            "sil": "rsi", "edi": "rdi", "di": "rdi", "dil": "rdi"}
    if name in base:
        return base[name]
    if name.startswith("r") and name[1:].rstrip("dwb").isdigit():
        return "r" + name[1:].rstrip("dwb")
    return None


class ForeignInsn:
    """An instruction that capstone does not know, decoded by objdump: its length and its text, the
    register it names last (AT&T's destination) taken as the one it writes; no operands of
    capstone's, so that the check follows it as an instruction that neither jumps nor saves."""

    operands = ()

    def __init__(self, address, size, mnemonic, op_str):
        self.address, self.size, self.mnemonic, self.op_str = address, size, mnemonic, op_str
        last = re.sub(r"\{[^}]*\}", "", op_str).rsplit(",", 1)[-1].strip()
        self.written = (last[1:],) if last.startswith("%") else ()

    def regs_access(self):
        return (), self.written

    @staticmethod
    def reg_name(reg):
        return reg


def objdump_listing(path):
    """{address: (size, mnemonic, operands)} of every instruction in the program's code, as the
    toolchain's objdump decodes it; where it knows none, no entry."""
    try:
        done = subprocess.run(["x86_64-w64-mingw32-objdump", "-d", "-w", path],
                              capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        raise Unreadable(f"an instruction that capstone does not know, without objdump to decode "
                         f"it ({e})") from e
    listing = {}
    line = re.compile(r"^\s*([0-9a-f]+):\t((?:[0-9a-f]{2} )+)\s*\t(\S+)\s*(.*)$")
    for found in map(line.match, done.stdout.splitlines()):
        if found and found.group(3) != "(bad)":
            listing[int(found.group(1), 16)] = (len(found.group(2).split()), found.group(3),
                                                found.group(4).split("#")[0].strip())
    return listing


class Unreadable(Exception):
    """A part of the program that the check cannot take: an unwind structure it cannot read, an
    instruction it does not know."""


class Pe:
    """The parts of a PE file the check reads: its kind, sections, function table and symbols."""

    def __init__(self, path):
        import pefile  # pylint: disable=import-outside-toplevel
        try:
            pe = pefile.PE(path, fast_load=True)
        except pefile.PEFormatError as e:
            raise Unreadable(f"the file, which is not a PE file ({e.value})") from e
        with open(path, "rb") as f:
            self.data = f.read()
        self.magic = pe.OPTIONAL_HEADER.Magic
        self.sections = []
        for s in pe.sections:
            name = s.Name.rstrip(b"\0").decode("latin-1")
            self.sections.append((name, s.VirtualAddress, s.Misc_VirtualSize, s.PointerToRawData,
                                  s.SizeOfRawData, s.Characteristics))
        self.base = pe.OPTIONAL_HEADER.ImageBase
        dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
        self.pdata = (dirs[3].VirtualAddress, dirs[3].Size) if len(dirs) > 3 else (0, 0)
        self.symbol_table = (pe.FILE_HEADER.PointerToSymbolTable, pe.FILE_HEADER.NumberOfSymbols)
        pe.close()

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
                if raw + min(off + size, raw_size) > len(self.data):
                    raise Unreadable(f"{what}, which lies past the end of the file (cut at "
                                     f"{len(self.data)} bytes)")
                data = self.data[raw + off:raw + min(off + size, raw_size)] if off < raw_size \
                    else b""
                return data.ljust(size, b"\0")
        raise Unreadable(f"{what}, which lies in no section")

    def functions(self):
        """[(begin address, end address, UNWIND_INFO rva)] of the function table, by address."""
        rva, size = self.pdata
        table = self.read(rva, size, f"the function table (.pdata) at rva {rva:#x}")
        entries = []
        for i in range(0, size - size % 12, 12):
            begin, end, info = struct.unpack_from("<III", table, i)
            if begin:
                entries.append((self.base + begin, self.base + end, info))
        return sorted(entries)

    def code_sections(self):
        """[(start, end)] of the sections that hold code."""
        return [(self.base + rva, self.base + rva + (vsize or raw_size))
                for _, rva, vsize, _, raw_size, flags in self.sections if flags & 0x20000020]

    def symbols(self):
        """{address: (name, is a routine)} of the COFF symbols in code sections: typed as functions,
        or global and untyped (a routine written in assembly, an import thunk, a list of the
        linker). Local untyped symbols are labels inside routines and are left out. Of several
        symbols at one address a typed name wins, then one that is not the linker's."""
        at, count = self.symbol_table
        if not at or not count or at + 18 * count > len(self.data):
            return {}
        strings = at + 18 * count
        found, i = {}, 0
        while i < count:
            entry = self.data[at + 18 * i:at + 18 * i + 18]
            raw, value, section, kind, storage, aux = struct.unpack("<8sIhHBB", entry)
            i += 1 + aux
            if raw[:4] == b"\0\0\0\0":
                start = strings + struct.unpack_from("<I", raw, 4)[0]
                end = self.data.find(b"\0", start)
                raw = self.data[start:end if end >= 0 else len(self.data)]
            name = raw.rstrip(b"\0").decode("latin-1")
            if not 0 < section <= len(self.sections) or name.startswith("."):
                continue
            _, rva, _, _, _, flags = self.sections[section - 1]
            typed = kind >> 4 == 2
            if not flags & 0x20000020 or not (typed or storage == 2):
                continue
            address = self.base + rva + value
            rank = 0 if typed else 2 if name.endswith("__") else 1
            if address not in found or rank < found[address][2]:
                found[address] = (name, not name.endswith(LISTS), rank)
        return {a: (n, r) for a, (n, r, _) in found.items()}


class UnwindInfo:
    """An UNWIND_INFO, read as Windows reads it: its prologue's size, frame register and offset,
    and codes as (offset in prolog, operation, register or info, value) in the order stored (latest
    first); chained, the RUNTIME_FUNCTION (begin rva, end rva, UNWIND_INFO rva) it continues. Its
    codes are read for their count alone, and the chained entry after them at the next 4-byte
    boundary."""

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
        self.chained = self.chained_entry = None
        if self.flags & CHAININFO:
            at = rva + 4 + 2 * ((count + 1) & ~1)
            entry = pe.read(at, 12, "the chained RUNTIME_FUNCTION of " + where)
            self.chained_entry = struct.unpack_from("<III", entry)
            self.chained = self.chained_entry[2]


def chain_of(pe, info):
    """[info, the UNWIND_INFO it continues, ...] to the primary entry's."""
    chain, seen = [info], set()
    while info.chained is not None:
        if info.chained in seen:
            raise Unreadable(f"its chain of UNWIND_INFO, which comes back to rva "
                             f"{info.chained:#x}")
        seen.add(info.chained)
        info = UnwindInfo(pe, info.chained)
        chain.append(info)
    return chain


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


class State:
    """What a path of a routine has done so far: RSP relative to its value at the routine's entry
    (None: unknown), the registers' known values and the stack's known slots (by offset from RSP
    at entry; the return address at 0). A value is ("caller", reg) for the caller's value of a
    kept register, ("frame", k) for the address of the entry's RSP plus k, ("const", n) or
    "return address"."""

    __slots__ = ("rsp", "regs", "stack")

    def __init__(self, rsp, regs, stack):
        self.rsp, self.regs, self.stack = rsp, regs, stack

    @staticmethod
    def entry():
        return State(0, {r: ("caller", r) for r in KEPT}, {0: "return address"})

    def copy(self):
        return State(self.rsp, dict(self.regs), dict(self.stack))

    def key(self):
        return (self.rsp, tuple(sorted(self.regs.items(), key=repr)),
                tuple(sorted(self.stack.items())))

    @staticmethod
    def join(states):
        """What all of states have in common: a loop's paths taken as one."""
        first = states[0]
        rsp = first.rsp if all(s.rsp == first.rsp for s in states) else None
        regs = {r: v for r, v in first.regs.items() if all(s.regs.get(r) == v for s in states)}
        stack = {k: v for k, v in first.stack.items() if all(s.stack.get(k) == v for s in states)}
        return State(rsp, regs, stack)

    def fresh(self):
        return self.rsp == 0 and all(self.regs.get(r) == ("caller", r) for r in KEPT)

    def frame(self, reg):
        """The frame address a register holds (relative to RSP at entry), or None."""
        if reg == "rsp":
            return self.rsp
        value = self.regs.get(reg)
        return value[1] if isinstance(value, tuple) and value[0] == "frame" else None

    def set(self, reg, value):
        if reg == "rsp":
            self.rsp = value[1] if isinstance(value, tuple) and value[0] == "frame" else None
        elif value is None:
            self.regs.pop(reg, None)
        else:
            self.regs[reg] = value


def epilogue_at(code, address, entry, info, same_function):
    """The epilogue that Windows' unwinder recognises at address, from its bytes: (first, pops)
    where first is ("add", n), ("lea", n) or None and pops the registers popped; or None. code
    reads bytes; entry is the RUNTIME_FUNCTION (begin, end, rva) covering address;
    same_function(target) tells whether a jump's target lies in the same function."""
    b = code(address, 40)
    p, first = 0, None
    if b[0] & 0xF8 == 0x48:
        if b[1] == 0x83 and b[2] == 0xC4:
            first, p = ("add", struct.unpack_from("<b", b, 3)[0]), 4
        elif b[1] == 0x81 and b[2] == 0xC4:
            first, p = ("add", struct.unpack_from("<i", b, 3)[0]), 7
        elif b[1] == 0x8D and info.frame_reg and not b[0] & 6 and \
                ((b[0] & 1) << 3 | b[2] & 7) == info.frame_reg:
            if b[2] & 0xF8 == 0x60:
                first, p = ("lea", struct.unpack_from("<b", b, 3)[0]), 4
            elif b[2] & 0xF8 == 0xA0:
                first, p = ("lea", struct.unpack_from("<i", b, 3)[0]), 7
    pops = []
    while p < 36:
        if b[p] & 0xF8 == 0x58:
            pops.append(REGS[b[p] & 7])
            p += 1
        elif b[p] & 0xF0 == 0x40 and b[p + 1] & 0xF8 == 0x58:
            pops.append(REGS[(b[p] & 1) << 3 | b[p + 1] & 7])
            p += 2
        else:
            break
    op = b[p]
    if op in (0xC3, 0xC2) or op == 0xF3 and b[p + 1] == 0xC3:
        return first, pops
    if op in (0xE9, 0xEB):
        target = address + p + (5 + struct.unpack_from("<i", b, p + 1)[0] if op == 0xE9 else
                                2 + struct.unpack_from("<b", b, p + 1)[0])
        begin, end, _ = entry
        if not begin <= target < end:
            return (first, pops) if not same_function(target) else None
        return (first, pops) if target == begin and not info.flags & CHAININFO else None
    if op == 0xFF and b[p + 1] == 0x25:
        return first, pops
    if op & 0xF8 == 0x48 and b[p + 1] == 0xFF and b[p + 2] & 0x38 == 0x20:
        return first, pops
    return None


class Program:
    """The routines of a PE32+ program's debug copy, followed and judged as described above."""

    def __init__(self, path):
        from capstone import CS_ARCH_X86, CS_MODE_64, CS_OPT_SYNTAX_ATT, Cs  # noqa
        self.path, self.pe = path, Pe(path)
        self.decoder = Cs(CS_ARCH_X86, CS_MODE_64)
        self.decoder.detail = True
        self.printer = Cs(CS_ARCH_X86, CS_MODE_64)
        self.printer.syntax = CS_OPT_SYNTAX_ATT
        self.entries = self.pe.functions()
        for _, _, rva in self.entries:
            if rva & 1:
                raise Unreadable(f"a RUNTIME_FUNCTION whose UnwindData {rva:#x} points at another "
                                 "entry, a form these linkers do not write")
        self.entry_begins = [e[0] for e in self.entries]
        self.infos = {}
        self.sections = self.pe.code_sections()
        symbols = self.pe.symbols()
        names = demangle([n for n, _ in symbols.values()])
        starts = {a: names.get(n, n) for a, (n, routine) in symbols.items() if routine}
        named = sorted(starts)
        for begin, _, _ in self.entries:
            if begin not in starts:
                k = bisect.bisect_left(named, begin) - 1
                starts[begin] = f"{starts[named[k]]}+{begin - named[k]:#x}" if k >= 0 and \
                    self.section_of(named[k]) == self.section_of(begin) else f"{begin:#x}"
        bounds = sorted(set(starts) | set(symbols) | {e for _, e in self.sections})
        self.routines = []
        for begin in sorted(starts):
            if self.section_of(begin) is None:
                continue
            k = bisect.bisect_right(bounds, begin)
            self.routines.append((starts[begin], begin, bounds[k] if k < len(bounds) else begin))
        self.routine_begins = [r[1] for r in self.routines]
        self.insns = {}
        self.listing = None  # objdump's decoding, {address: (size, mnemonic, operands)}, once needed
        self.faults = {}  # routine index: [what is wrong]
        self.unreadable = {}  # routine index: what the check cannot take

    def section_of(self, address):
        for k, (start, end) in enumerate(self.sections):
            if start <= address < end:
                return k
        return None

    def bytes_at(self, address, size):
        end = next((e for s, e in self.sections if s <= address < e), address)
        data = self.pe.read(address - self.pe.base, min(size, end - address), "code")
        return data.ljust(size, b"\0")

    def insn(self, address):
        """The instruction at address, decoded (by objdump where capstone does not know it);
        Unreadable where the bytes are none."""
        if address not in self.insns:
            found = next(self.decoder.disasm(self.bytes_at(address, 16), address, 1), None)
            if found is None:
                found = self.foreign(address)
            self.insns[address] = found
        return self.insns[address]

    def foreign(self, address):
        """An instruction that capstone does not know (Debian's 4.0 lacks a part of AVX-512, which
        -march=native gives on such a processor), as the toolchain's objdump decodes it."""
        if self.listing is None:
            self.listing = objdump_listing(self.path)
        if address not in self.listing:
            raise Unreadable(f"the bytes at {address:#x}, which are no instruction that the "
                             "decoder knows")
        return ForeignInsn(address, *self.listing[address])

    def text(self, address):
        found = next(self.printer.disasm(self.bytes_at(address, 16), address, 1), None)
        if found is None and (self.listing or {}).get(address):
            _, mnemonic, op_str = self.listing[address]
            return f"{mnemonic} {op_str}".strip()
        return f"{found.mnemonic} {found.op_str}".strip() if found else "(no instruction)"

    def routine_of(self, address):
        k = bisect.bisect_right(self.routine_begins, address) - 1
        return k if k >= 0 and address < self.routines[k][2] else None

    def entry_of(self, address):
        k = bisect.bisect_right(self.entry_begins, address) - 1
        return self.entries[k] if k >= 0 and address < self.entries[k][1] else None

    def info(self, rva):
        if rva not in self.infos:
            self.infos[rva] = UnwindInfo(self.pe, rva)
        return self.infos[rva]

    def primary(self, entry):
        """The begin address of the function an entry belongs to, its chain followed."""
        chain = chain_of(self.pe, self.info(entry[2]))
        return self.pe.base + chain[-2].chained_entry[0] if len(chain) > 1 else entry[0]

    def where(self, address):
        k = self.routine_of(address)
        return f"+{address - self.routines[k][1]:#x}" if k is not None else f"{address:#x}"

    # -- what the unwinder makes of a state --

    def unwind(self, address, state):
        """How Windows' unwinder reads state at address: (how it read it, a fault or None)."""
        entry = self.entry_of(address)
        if entry is None:
            return "where no unwind information covers it", \
                self.returns(state.rsp, state.regs, state)
        info = self.info(entry[2])
        offset = address - entry[0]
        chained = info.chained is not None
        if offset >= info.prolog_size or chained:
            primary = self.primary(entry)
            epilogue = epilogue_at(self.bytes_at, address, entry, info,
                                   lambda t: (e := self.entry_of(t)) is not None and
                                   t != primary and self.primary(e) == primary)
            if epilogue:
                return "in an epilogue", self.run_epilogue(epilogue, info, state)
        mode = "in its prologue" if offset < info.prolog_size else "in its body"
        rsp, regs = state.rsp, dict(state.regs)
        for info in chain_of(self.pe, info):  # a chained entry's codes, then all of its parent's
            in_prolog = offset < info.prolog_size
            rsp = self.undo_codes(info, offset if in_prolog else None, state, rsp, regs)
            if isinstance(rsp, str):
                break
            offset = 1 << 30
        return mode, self.returns(rsp, regs, state)

    def undo_codes(self, info, offset, state, rsp, regs):
        """Runs the codes of info backwards as the unwinder does, those past offset left out
        (None: all); RSP after them."""
        applies = [c for c in info.codes if offset is None or c[0] <= offset]
        fp = REGS[info.frame_reg] if info.frame_reg else None
        set_frame = fp and any(c[1] == SET_FPREG for c in applies)
        frame_value = state.frame(fp) if fp else None
        base = (frame_value - info.frame_offset if frame_value is not None else None) \
            if set_frame else state.rsp
        for _, op, reg, value in applies:
            if op == PUSH_NONVOL:
                regs[REGS[reg]] = state.stack.get(rsp) if rsp is not None else None
                rsp = rsp + 8 if rsp is not None else None
            elif op in (ALLOC_SMALL, ALLOC_LARGE):
                rsp = rsp + value if rsp is not None else None
            elif op == SET_FPREG:
                rsp = frame_value - info.frame_offset if frame_value is not None else None
                if rsp is None:
                    return "frame register"
            elif op in (SAVE_NONVOL, SAVE_NONVOL_FAR, SAVE_XMM128, SAVE_XMM128_FAR):
                name = REGS[reg] if op in (SAVE_NONVOL, SAVE_NONVOL_FAR) else f"xmm{reg}"
                regs[name] = state.stack.get(base + value) if base is not None else None
            elif op == PUSH_MACHFRAME:
                raise Unreadable("a machine frame (UWOP_PUSH_MACHFRAME), which the check does "
                                 "not follow")
        return rsp

    def run_epilogue(self, epilogue, info, state):
        first, pops = epilogue
        rsp, regs = state.rsp, dict(state.regs)
        if first and first[0] == "add":
            rsp = rsp + first[1] if rsp is not None else None
        elif first:
            value = state.frame(REGS[info.frame_reg])
            rsp = value + first[1] if value is not None else None
        for reg in pops:
            regs[reg] = state.stack.get(rsp) if rsp is not None else None
            rsp = rsp + 8 if rsp is not None else None
        return self.returns(rsp, regs, state)

    @staticmethod
    def returns(rsp, regs, state):
        """What is wrong with an unwind that ends with rsp and regs, or None."""
        if rsp == "frame register":
            return "the frame register, from which the unwind codes find the frame, does not " \
                "hold it"
        if rsp is None:
            return "RSP has been moved by an instruction that the unwind information does not " \
                "describe, and no frame register holds the frame"
        if rsp != 0:
            where = f"RSP{rsp - state.rsp:+#x}" if state.rsp is not None else "another place"
            at = f"RSP{-state.rsp:+#x}" if state.rsp is not None else "another place"
            return f"it takes the return address from {where}, where it lies at {at}"
        for reg in KEPT:
            value = regs.get(reg)
            if value == ("caller", reg):
                continue
            if isinstance(value, tuple) and value[0] == "caller":
                return f"it gives %{reg} the saved value of %{value[1]}"
            if state.regs.get(reg) == value:
                return f"it leaves %{reg}, which the routine has changed, as it is"
            return f"it gives %{reg} a value from a slot that holds no saved copy of it"
        return None

    # -- following the instructions --

    def step(self, address, state):
        """Runs the instruction at address on state: ([(next address, state)], [jump targets out
        of the flow: (target, state)], ends) where a target lies outside the routine."""
        # pylint: disable=too-many-branches,too-many-statements,too-many-return-statements
        from capstone.x86 import X86_OP_IMM, X86_OP_MEM, X86_OP_REG  # noqa
        insn = self.insn(address)
        name, ops = insn.mnemonic, insn.operands
        after = address + insn.size
        s = state.copy()

        def reg(op):
            return full_register(insn.reg_name(op.reg)) if op.type == X86_OP_REG else None

        def stack_address(op):
            if op.type != X86_OP_MEM or op.mem.index or op.mem.segment or not op.mem.base:
                return None
            base = s.frame(full_register(insn.reg_name(op.mem.base)) or "")
            return base + op.mem.disp if base is not None else None

        def value(op):
            if op.type == X86_OP_IMM:
                return ("const", op.imm)
            r = reg(op)
            if r == "rsp":
                return ("frame", s.rsp) if s.rsp is not None else None
            return s.regs.get(r) if r and op.size in (8, 16) else None

        def move_rsp(by):
            s.rsp = s.rsp + by if s.rsp is not None and by is not None else None

        if name in ("push", "pushfq", "pushf"):
            size = ops[0].size if ops else 8
            move_rsp(-size)
            v = value(ops[0]) if ops and size == 8 else None
            if s.rsp is not None:
                if v is None:
                    s.stack.pop(s.rsp, None)
                else:
                    s.stack[s.rsp] = v
            return [(after, s)], [], False
        if name in ("pop", "popfq", "popf"):
            v = s.stack.get(s.rsp) if s.rsp is not None else None
            move_rsp(8)
            if ops and reg(ops[0]):
                s.set(reg(ops[0]), v)
            return [(after, s)], [], False
        if name == "leave":
            s.rsp = s.frame("rbp")
            v = s.stack.get(s.rsp) if s.rsp is not None else None
            move_rsp(8)
            s.set("rbp", v)
            return [(after, s)], [], False
        if name == "enter":
            move_rsp(-8)
            if s.rsp is not None:
                s.stack[s.rsp] = s.regs.get("rbp")
            s.set("rbp", ("frame", s.rsp) if s.rsp is not None else None)
            move_rsp(-ops[0].imm)
            return [(after, s)], [], False
        if name == "call":
            keeps = s.regs.get("rax") if self.text(after) == "subq %rax, %rsp" else None
            for r in VOLATILE:
                s.regs.pop(r, None)
            if keeps is not None:
                s.regs["rax"] = keeps  # the stack probe keeps RAX
            return [(after, s)], [], False
        # int3 too: clang's trap after a call that does not return, which may have a jump table,
        # data, straight after it.
        if name in ("ret", "retf", "ud2", "hlt", "iretq", "int3"):
            return [], [], True
        if name == "jmp" or name.startswith("j") or name.startswith("loop"):
            direct = ops and ops[0].type == X86_OP_IMM
            targets = [(ops[0].imm, s)] if direct else []
            nexts = [] if name == "jmp" else [(after, s)]
            if name == "jmp" and not direct:
                return [], [], "indirect"
            return nexts, targets, False

        written = {full_register(insn.reg_name(r)) for r in insn.regs_access()[1]}
        written.discard(None)
        if name == "vzeroupper":
            written = set()  # the upper halves are the caller's to lose
        dest = reg(ops[0]) if ops else None
        if dest == "rsp" and len(ops) == 2:
            src = ops[1]
            if name in ("add", "sub") and (src.type == X86_OP_IMM or value(src)):
                by = src.imm if src.type == X86_OP_IMM else \
                    value(src)[1] if value(src)[0] == "const" else None
                move_rsp(None if by is None else by if name == "add" else -by)
            elif name == "lea" and not src.mem.index and not src.mem.segment:
                base = s.frame(full_register(insn.reg_name(src.mem.base)) or "")
                s.rsp = base + src.mem.disp if base is not None else None
            elif name == "mov" and src.type == X86_OP_REG:
                s.set("rsp", value(src))
            else:
                s.rsp = None
            written.discard("rsp")
        elif "rsp" in written:
            s.rsp = None
        for r in written - {"rsp"}:
            s.regs.pop(r, None)
        if len(ops) == 2 and dest and dest != "rsp":
            src = ops[1]
            if name in ("mov", "movabs") and src.type in (X86_OP_IMM, X86_OP_REG) and \
                    ops[0].size in (4, 8):
                s.set(dest, value(src) if ops[0].size == 8 or src.type == X86_OP_IMM else None)
            elif name == "lea" and not src.mem.index and not src.mem.segment and src.mem.base:
                base = s.frame(full_register(insn.reg_name(src.mem.base)) or "")
                s.set(dest, ("frame", base + src.mem.disp) if base is not None else None)
            elif (name == "mov" and ops[0].size == 8 or name in SAVE_MOVES and ops[0].size == 16) \
                    and src.type == X86_OP_MEM:
                at = stack_address(src)
                s.set(dest, s.stack.get(at) if at is not None else None)
            elif name in SAVE_MOVES and src.type == X86_OP_REG:
                s.set(dest, value(src))
        elif len(ops) == 2 and ops[0].type == X86_OP_MEM and \
                (name == "mov" and ops[0].size == 8 or name in SAVE_MOVES and ops[0].size == 16):
            at, v = stack_address(ops[0]), value(ops[1])
            if at is not None and isinstance(v, tuple) and v[0] == "caller":
                s.stack[at] = v
        return [(after, s)], [], False

    def fault(self, address, text):
        k = self.routine_of(address)
        found = self.faults.setdefault(k, [])
        if text not in found and len(found) < 3:
            found.append(text)

    def judge(self, address, state, before):
        """Records a fault where the unwinder misreads state at address; True if it does not."""
        mode, wrong = self.unwind(address, state)
        if not wrong or self.leaves_for_another_frame(address, before) or \
                mode == "in an epilogue" and self.jumps_to_its_part(address, state):
            return True
        said = f"at {self.where(address)} ('{self.text(address)}'"
        said += f", after '{self.text(before)}' at {self.where(before)})" if before is not None \
            else ", its first instruction)"
        self.fault(address, f"{said}, {mode}, the unwinder misreads the frame: {wrong}"
                   f"{self.epilogue_hint(address, before)}")
        return False

    def jumps_to_its_part(self, address, state):
        """Whether the instruction at address is a jmp into another part of the routine (GCC's
        .cold parts) whose unwind information describes the frame as it is there. Windows'
        unwinder takes a jump out of a function's entry for a tail call, so it misreads the frame
        with RIP at that jmp; but a jmp cannot fault, and it is no return address unless a call
        just before it returns to it, which is refused."""
        insn = self.insn(address)
        if insn.mnemonic != "jmp" or insn.operands[0].type != 2:
            return False
        if any(i.mnemonic == "call" and i.address + i.size == address
               for i in self.insns.values() if address - 16 <= i.address < address):
            return False
        to = insn.operands[0].imm
        return self.entry_of(to) is not None and self.unwind(to, state)[1] is None

    def leaves_for_another_frame(self, address, before):
        """Whether the path is a long jump between its loads of RSP or the frame register and its
        jump through a register: moves alone, one of them into RSP or RBP, up to an indirect jump
        that is no epilogue. Such a path has left this activation for the one it jumps to; the
        moves between cannot fault but on the buffer that the one before them has just read."""
        from capstone.x86 import X86_OP_REG  # noqa
        loads, at = [before] if before is not None else [], address
        for _ in range(4):
            insn = self.insn(at)
            if insn.mnemonic == "jmp" and insn.operands[0].type != 2:
                return any(self.insn(a).mnemonic == "mov" and
                           self.insn(a).operands[0].type == X86_OP_REG and
                           full_register(self.insn(a).reg_name(self.insn(a).operands[0].reg))
                           in ("rsp", "rbp") for a in loads)
            if insn.mnemonic != "mov":
                return False
            loads.append(at)
            at += insn.size
        return False

    def epilogue_hint(self, address, before):
        """Where an instruction stands between an epilogue's pops and its return, what Windows
        makes of it."""
        last = self.text(before) if before is not None else ""
        if not (last.startswith("pop") or last.endswith(", %rsp") and
                last.startswith(("addq $", "leaq"))):
            return ""
        at = address
        for _ in range(6):
            text = self.text(at)
            if text.startswith("ret") or text.startswith("rep ret"):
                return (f"; the instructions from {self.where(before)} to the return at "
                        f"{self.where(at)} are no epilogue that Windows' unwinder recognises")
            at += self.insn(at).size
        return ""

    def run(self):
        """Follows every routine from its start, and parts entered by jumps in their state."""
        states = {}
        pending = []

        def add(address, state, before):
            seen = states.setdefault(address, {})
            key = state.key()
            if key in seen:
                return
            if len(seen) >= STATES_PER_ADDRESS:
                state = State.join(list(seen.values()) + [state])
                key = state.key()
                if key in seen:
                    return
                seen.clear()
            seen[key] = state
            pending.append((address, state, before))

        indirect = {}  # routine index: [states at its jumps within the routine]
        entered = set()  # routine starts entered by a jump in a frame
        calls = set()

        def follow():
            while pending:
                address, state, before = pending.pop()
                k = self.routine_of(address)
                try:
                    self.insn(address)
                    if not self.judge(address, state, before):
                        continue
                    nexts, outs, ends = self.step(address, state)
                    insn = self.insn(address)
                    if insn.mnemonic == "call" and insn.operands[0].type == 2:
                        calls.add(insn.operands[0].imm)
                    if ends == "indirect":
                        indirect.setdefault(k, []).append(state)
                    for to, s in nexts:
                        # Code runs on past its function's end only after a call that does not
                        # return: nothing runs there but for a call's return address.
                        own, there = self.entry_of(address), self.entry_of(to)
                        if own is not None and there is not None and \
                                self.primary(there) == self.primary(own) or \
                                own is None and self.routine_of(to) == k:
                            add(to, s, address)
                        elif insn.mnemonic == "call":
                            self.returns_outside(address, to, s)
                    for to, s in outs:
                        if self.routine_of(to) == k:
                            add(to, s, address)
                        else:
                            self.jump(address, to, s, add, entered)
                except Unreadable as e:
                    self.unreadable.setdefault(k, f"the check cannot take {e}")
                except Exception as e:  # pylint: disable=broad-except
                    self.unreadable.setdefault(k, f"the check failed on it "
                                               f"({type(e).__name__}: {e})")

        for _, begin, _ in self.routines:
            if not self.frame_part(begin):
                add(begin, State.entry(), None)
        follow()
        while True:
            more = False
            jumped = {i.operands[0].imm for i in self.insns.values()
                      if i.mnemonic.startswith("j") and i.operands and i.operands[0].type == 2}
            for _, begin, _ in self.routines:
                if begin not in states and (begin in calls or begin not in entered | jumped) and \
                        self.frame_part(begin):
                    add(begin, State.entry(), None)
                    more = True
            for k, found in list(indirect.items()):
                for leader in self.unreached_leaders(k, states):
                    for state in found:
                        add(leader, state, None)
                        more = True
            indirect.clear()
            if not more:
                break
            follow()

    def frame_part(self, begin):
        """Whether the entry at begin describes a frame set up before it: a chained entry, or
        codes but no prologue, all at prolog offset 0 (GCC's .cold parts)."""
        entry = self.entry_of(begin)
        if entry is None or entry[0] != begin:
            return False
        try:
            info = self.info(entry[2])
        except Unreadable:
            return False
        return info.chained is not None or \
            info.prolog_size == 0 and bool(info.codes) and all(c[0] == 0 for c in info.codes)

    def returns_outside(self, address, to, state):
        """A call whose return address lies past its function's end."""
        entry = self.entry_of(address)
        if entry is not None:
            self.fault(address, f"the call at {self.where(address)} returns to {to:#x}, outside "
                       "its RUNTIME_FUNCTION (a call that does not return needs an instruction "
                       "after it)")
            return
        mode, wrong = self.unwind(to, state)
        if wrong:
            self.fault(address, f"the call at {self.where(address)} returns to {to:#x}, past "
                       f"the routine, where the unwinder misreads the frame ({mode}): {wrong}")

    def jump(self, address, to, state, add, entered):
        """A jump to another routine: its target's unwind information must describe the frame
        as the jump leaves it; that routine's code is then followed in that state."""
        if self.routine_of(to) is None:
            return
        if not state.fresh():
            entered.add(to)  # a part apart that a refused jump enters is not called either
        mode, wrong = self.unwind(to, state)
        if wrong:
            self.fault(address, f"'{self.text(address)}' at {self.where(address)} leaves it with "
                       f"its frame set up, for {to:#x} where the unwinder misreads the frame "
                       f"({mode}): {wrong}")
            return
        add(to, state, address)

    def unreached_leaders(self, k, states):
        """The starts of the routine's blocks that no path reaches, after an instruction that does
        not run on: the targets of its jumps through a table. Its own jump tables (clang puts them
        after its code: 32-bit offsets from the table, which a RIP-relative lea addresses, to the
        routine's instructions) are passed over."""
        from capstone.x86 import X86_OP_MEM, X86_REG_RIP  # noqa
        _, begin, limit = self.routines[k]
        tables = []
        for address, insn in self.insns.items():
            if not begin <= address < limit or insn.mnemonic != "lea":
                continue
            src = insn.operands[1]
            if src.type != X86_OP_MEM or src.mem.base != X86_REG_RIP:
                continue
            table = address + insn.size + src.mem.disp
            n = 0
            while begin < table and table + 4 * n + 4 <= limit:
                to = table + struct.unpack("<i", self.bytes_at(table + 4 * n, 4))[0]
                if not begin <= to < table:
                    break
                n += 1
            if n:
                tables.append((table, table + 4 * n))
        leaders, at, runs_on = [], begin, True
        for start, end in sorted(tables) + [(limit, limit)]:
            for insn in self.printer.disasm(self.bytes_at(at, max(start - at, 0)), at):
                if insn.mnemonic.startswith("nop") or insn.mnemonic == "int3":
                    continue
                if not runs_on and insn.address not in states:
                    leaders.append(insn.address)
                runs_on = not insn.mnemonic.startswith(("ret", "jmp", "ljmp", "ud2"))
            at, runs_on = max(at, end), False
        return leaders

    def report(self):
        """[(routine, address, [what is wrong], whether the check could take it)]."""
        failed = []
        for k in sorted(set(self.faults) | set(self.unreadable), key=lambda x: (x is None, x)):
            name, begin = self.routines[k][:2] if k is not None else ("(no routine)", 0)
            if k in self.unreadable:
                failed.append((name, begin, [self.unreadable[k]],
                               False))
            else:
                failed.append((name, begin, self.faults[k], True))
        return failed


def demangle(names):
    """{mangled name: demangled} by the toolchain's c++filt, or {} where there is none."""
    mangled = [n for n in names if n.startswith("_Z")]
    if not mangled:
        return {}
    for tool in ("x86_64-w64-mingw32-c++filt", "c++filt"):
        try:
            done = subprocess.run([tool], input="\n".join(mangled), capture_output=True,
                                  text=True, check=True)
        except (OSError, subprocess.CalledProcessError):
            continue
        said = done.stdout.splitlines()
        if len(said) == len(mangled):
            return dict(zip(mangled, said))
    return {}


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


def pe_kind(path):
    """The optional header's magic of a PE file (0x10B PE32, 0x20B PE32+), or None."""
    with open(path, "rb") as f:
        data = f.read(4096)
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 26 > len(data) or data[pe:pe + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, pe + 24)[0]


def check_program(path, name):
    """Checks the program at path, named name in the messages; its exit code."""
    kind = pe_kind(path)
    if kind is None:
        raise Unreadable("the file, which is not a PE file")
    if kind != 0x20B:
        return 0  # PE32: unwound by frames, nothing to check
    try:
        import capstone  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
        import pefile  # noqa: F401  pylint: disable=import-outside-toplevel,unused-import
    except ImportError as e:
        raise Unreadable(f"the program without the Python library {e.name} (Debian: "
                         f"python3-{e.name}) in {sys.executable}") from e
    program = Program(path)
    program.run()
    failed = program.report()
    for routine, address, faults, _ in failed:
        print(f"error: {name}: {routine} ({address:#x}): {'; '.join(faults)}", file=sys.stderr)
    judged = sum(1 for *_, taken in failed if taken)
    if judged:
        print(f"error: {name}: {judged} routine(s) without usable unwind information: on "
              "64-bit Windows a fault in one ends the program without its exception filter",
              file=sys.stderr)
    if judged < len(failed):
        print(f"error: {name}: {len(failed) - judged} routine(s) that the check cannot take: "
              "whether Windows unwinds through them is not known", file=sys.stderr)
    return UNREADABLE if any(not taken for *_, taken in failed) else 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
