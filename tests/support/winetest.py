"""Helpers for Python tests that run Windows programs under Wine (standard library only).

- `Wine`: one Wine prefix, optionally used by an unprivileged user: runs a program with a time
  bound and a chosen standard output (pipe, file, /dev/null, closed, pseudo-terminal), starts and
  stops the prefix's persistent wineserver.
- `UnprivilegedWine`: a Wine prefix of its own for an unprivileged user (root ignores read-only
  bits), in a temporary folder that user owns; made once per test run and reused.
- `mounted_tmpfs`: a small tmpfs for disk-full tests, skipped with the reason when refused.
- `Arch`, `program_arch`, `PeHeader`: what differs between i386 and x86-64 programs (the
  report's address width, the binutils, the symbols' prefix, the Wine loader), chosen by the
  program's PE header.
- `wine_path`, `strip_terminal`, `HELLO_LINE`, `hello_prefix`: paths and output checks.

Every child gets /dev/null as standard input (never the caller's, which may be closed): with all
three standard descriptors closed Wine 8 itself misbehaves (the process may exit with 0, or stay
registered in the wineserver after its death and keep its files open).
"""

import contextlib
import errno
import os
import pwd
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import termios
import threading
import time
import tty
import unittest

HELLO_LINE = b"Hello, world!\r\n"
BLOCK = 256


def _ensure_std_fds():
    """Opens /dev/null on a closed descriptor 0, 1 or 2, so that no pipe or pty lands there."""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            null = os.open(os.devnull, os.O_RDWR)
            if null != fd:
                os.dup2(null, fd)
                os.close(null)


_ensure_std_fds()


# --- the program's architecture, from its PE header -----------------------------------------

class PeHeader:
    """The fields of a program's PE headers that the tests look at."""

    MAGIC_PE32, MAGIC_PE32_PLUS = 0x10B, 0x20B
    DYNAMIC_BASE = 0x40  # DllCharacteristics: the loader may move the image
    MEM_EXECUTE = 0x20000000  # a section's flag

    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read(4096)
        pe = struct.unpack_from("<I", data, 0x3C)[0] if data[:2] == b"MZ" else 0
        if not pe or data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("%s is not a PE program" % path)
        self.machine, sections, _, _, _, optional_size, self.characteristics = struct.unpack_from(
            "<HHIIIHH", data, pe + 4)
        opt = pe + 24
        self.magic, = struct.unpack_from("<H", data, opt)
        self.entry_rva, = struct.unpack_from("<I", data, opt + 16)
        if self.magic == self.MAGIC_PE32:
            self.image_base, = struct.unpack_from("<I", data, opt + 28)
            directories = opt + 96
        elif self.magic == self.MAGIC_PE32_PLUS:
            self.image_base, = struct.unpack_from("<Q", data, opt + 24)
            directories = opt + 112
        else:
            raise ValueError("%s: optional header magic 0x%X" % (path, self.magic))
        self.subsystem, self.dll_characteristics = struct.unpack_from("<HH", data, opt + 68)
        # Directory 5: the base relocations, (RVA, size).
        self.relocations = struct.unpack_from("<II", data, directories + 5 * 8)
        # The address ranges of the executable sections, at the image's base.
        self.code = []
        for i in range(sections):
            _, size, rva, _, _, _, _, _, _, flags = struct.unpack_from(
                "<8sIIIIIIHHI", data, opt + optional_size + 40 * i)
            if flags & self.MEM_EXECUTE:
                self.code.append(range(self.image_base + rva, self.image_base + rva + size))

    def in_code(self, addr):
        """Whether an address of the loaded image lies in one of its executable sections."""
        return any(addr in r for r in self.code)

    @property
    def format(self):
        return "PE32+" if self.magic == self.MAGIC_PE32_PLUS else "PE32"


class Arch:
    """What differs between the programs of one architecture and another, for the tests."""

    def __init__(self, name, pe_format, digits, tools, symbol_prefix, loader):
        self.name = name  # as the build names it (src/runtime/arch/NAME)
        self.pe_format = pe_format
        self.digits = digits  # hex digits of an address in a report: the pointer's width
        self.pointer_size = digits // 2
        self.tools = tools  # the binutils' prefix
        self.symbol_prefix = symbol_prefix  # the compiler's prefix of C symbols
        self.loader = loader  # what runs a program of this kind under Wine

    def tool(self, name):
        return self.tools + name

    def symbol(self, name):
        """The linker's name of a C-level (or mangled C++) name."""
        return self.symbol_prefix + name

    @property
    def writer_report(self):
        """The writer's report: line 1 with the number and the address, line 2 the address again,
        line 3 the return into start-up (the body's frame), then an empty line."""
        addr = rb"[0-9A-F]{%d}" % self.digits
        return re.compile(
            rb"Runtime error (?P<code>[0-9]+) at \$(?P<addr>" + addr + rb")\r\n"
            rb"  \$(?P<addr2>" + addr + rb")\r\n"
            rb"  \$(?P<base>" + addr + rb")\r\n"
            rb"\r\n")

    @property
    def fault_report(self):
        """Any program's report, at the end of the output: the number and the address, the address
        again, the frame lines, then an empty line."""
        addr = rb"[0-9A-F]{%d}" % self.digits
        return re.compile(rb"Runtime error (?P<code>\d+) at \$(?P<addr>" + addr + rb")\r\n"
                          rb"  \$(?P=addr)\r\n(?:  \$" + addr + rb"\r\n)*\r\n\Z")


# By the PE header's machine field. The `wine` command starts a 64-bit program through another
# process (start.exe), so the process it gives is not the program's: wine64 runs it itself, and
# a kill, a stop or a read of its memory reaches the program.
ARCHES = {
    0x014C: Arch("i386", "PE32", 8, "i686-w64-mingw32-", "_", "wine"),
    0x8664: Arch("x86_64", "PE32+", 16, "x86_64-w64-mingw32-", "", "/usr/lib/wine/wine64"),
}


def program_arch(exe):
    """The Arch of a Windows program, from its PE header."""
    machine = PeHeader(exe).machine
    if machine not in ARCHES:
        raise ValueError("%s: unknown machine 0x%X" % (exe, machine))
    return ARCHES[machine]


def open_root(prefix):
    """The Wine of the build tree's prefix, its shared server started: a test module's set-up."""
    root = Wine(prefix)
    root.start_server()
    return root


def close_all(root):
    """A test module's tear-down: the unprivileged user's server, then the root's."""
    UnprivilegedWine.close_shared()
    if root is not None:
        root.stop_server()


def wine_path(path):
    """The path that a Linux path has inside Wine: /x/y is Z:\\x\\y."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


_TERMINAL_SEQUENCE = re.compile(
    rb"\x1b\[[0-?]*[ -/]*[@-~]"            # CSI: cursor moves, modes, colours
    rb"|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # OSC: window title and the like
    rb"|\x1b[()*+][0-9A-Za-z]"              # character set selection
    rb"|\x1b[@-Z\\-_=>78]"                  # other two-byte escapes
)


def strip_terminal(data):
    """The text that a console program wrote, without the escape sequences Wine wraps it in."""
    return _TERMINAL_SEQUENCE.sub(b"", data)


def hello_prefix(length):
    """The first `length` bytes of the endless repetition of HELLO_LINE."""
    reps = length // len(HELLO_LINE) + 1
    return (HELLO_LINE * reps)[:length]


def first_difference(path):
    """None if the file is a prefix of the endless repetition of HELLO_LINE, else the offset of the
    first byte that is not (reads in chunks, so large files are cheap)."""
    period = len(HELLO_LINE) * BLOCK  # 3840: a whole number of lines and of blocks
    chunk_size = period * 256
    expected = HELLO_LINE * (chunk_size // len(HELLO_LINE))
    offset = 0
    with open(path, "rb") as f:
        while True:
            chunk = f.read(chunk_size)
            if not chunk:
                return None
            if chunk != expected[: len(chunk)]:
                for i, (a, b) in enumerate(zip(chunk, expected)):
                    if a != b:
                        return offset + i
            offset += len(chunk)


class Result:
    """What a program run did: exit code (negative: killed by that signal), its standard output
    (bytes; for a pty as the terminal received it), and whether the time bound ended it."""

    def __init__(self, exit_code, output, timed_out):
        self.exit_code = exit_code
        self.output = output
        self.timed_out = timed_out

    def __repr__(self):
        return "Result(exit_code=%r, timed_out=%r, output=%r)" % (
            self.exit_code, self.timed_out, self.output[:400])


class Running:
    """A program started by Wine.start(); collects its standard output while it runs."""

    def __init__(self, popen, reader_fd=None, file_path=None, cleanup=()):
        self.popen = popen
        self._reader_fd = reader_fd
        self._file_path = file_path
        self._cleanup = list(cleanup)
        self._chunks = []
        self._done = threading.Event()
        self.timed_out = False
        self._result = None
        if reader_fd is not None:
            self._thread = threading.Thread(target=self._read, daemon=True)
            self._thread.start()
        else:
            self._done.set()

    def _read(self):
        try:
            while True:
                try:
                    data = os.read(self._reader_fd, 65536)
                except OSError as e:  # a pty's master reads EIO once every slave is closed
                    if e.errno in (errno.EIO, errno.EBADF):
                        break
                    raise
                if not data:
                    break
                self._chunks.append(data)
        finally:
            self._done.set()

    @property
    def pid(self):
        return self.popen.pid

    def running(self):
        return self.popen.poll() is None

    def kill(self):
        """SIGKILL to the program (and its process group): none of its code runs any more."""
        if self.popen.poll() is None:
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self.popen.pid, signal.SIGKILL)
            with contextlib.suppress(ProcessLookupError):
                self.popen.kill()

    def wait(self, timeout):
        """Waits up to `timeout` seconds for the end; kills it then. Returns the Result."""
        try:
            self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.timed_out = True
            self.kill()
            self.popen.wait()
        return self.finish()

    def finish(self):
        """Collects the output of an ended program (waits briefly for the last bytes); kills it
        first if it still runs. May be called again: gives the same Result."""
        if self._result is not None:
            return self._result
        if self.popen.poll() is None:
            self.kill()
            self.popen.wait()
        # The output ends when the last writer closes it; a lasting Wine process that inherited it
        # must not make us wait for ever.
        self._done.wait(2.0)
        output = b"".join(self._chunks)
        if self._file_path is not None:
            with open(self._file_path, "rb") as f:
                output = f.read()
        for fn in self._cleanup:
            with contextlib.suppress(OSError):
                fn()
        self._cleanup = []
        self._result = Result(self.popen.returncode, output, self.timed_out)
        return self._result


class Wine:
    """Runs programs under Wine in one prefix, as the calling user or as `user`
    (a pwd entry, switched to with setpriv or runuser; only when running as root)."""

    def __init__(self, prefix, user=None, home=None, extra_env=None):
        self.prefix = os.path.abspath(prefix)
        self.user = user
        self.home = home
        self.extra_env = dict(extra_env or {})
        self.started_server = False

    # --- environment and command line ---------------------------------------------------------

    def env(self, extra=None):
        env = dict(os.environ)
        for name in ("WINESERVER", "WINELOADER", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"):
            env.pop(name, None)
        env.update({
            "WINEPREFIX": self.prefix,
            "WINEDEBUG": "-all",
            "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
        })
        if self.user is not None:
            env.update({"USER": self.user.pw_name, "LOGNAME": self.user.pw_name})
            env.pop("TMPDIR", None)
            env.pop("MAIL", None)
        if self.home is not None:
            env["HOME"] = self.home
        env.update(self.extra_env)
        env.update(extra or {})
        return env

    def _as_user(self, argv, env):
        """argv prefixed so that it runs as self.user, with the environment restated after the
        switch (runuser may reset HOME and the like)."""
        if self.user is None:
            return argv
        keep = ["%s=%s" % (k, env[k]) for k in sorted(env)
                if k.startswith(("WINE", "RTL_")) or k in ("HOME", "USER", "LOGNAME", "PATH", "LANG")]
        if shutil.which("setpriv"):
            switch = ["setpriv", "--reuid=%d" % self.user.pw_uid, "--regid=%d" % self.user.pw_gid,
                      "--clear-groups", "--"]
        elif shutil.which("runuser"):
            switch = ["runuser", "-u", self.user.pw_name, "--"]
        else:
            raise unittest.SkipTest("neither setpriv nor runuser is installed")
        return switch + ["env"] + keep + argv

    def command(self, argv, env):
        return self._as_user(list(argv), env)

    # --- running programs ---------------------------------------------------------------------

    def start(self, exe, args=(), cwd=None, stdout="pipe", stdout_path=None, env=None,
              merge_stderr=True):
        """Starts `exe args...` under Wine, with the loader of its architecture, in `cwd`; returns a
        Running.

        stdout: "pipe"; "file" (stdout_path, or a temporary file); "devnull"; "closed" (descriptor
        1 closed: the program has no standard output); "broken-pipe" (a pipe whose reader is
        gone); "pty" (a pseudo-terminal in raw mode, 25x120, as standard input, output and error).
        Standard error goes where standard output goes (merge_stderr) or to /dev/null."""
        full_env = self.env(env)
        loader = program_arch(exe).loader if os.path.isfile(exe) else "wine"  # or a Wine tool
        argv = self.command([loader, exe] + [str(a) for a in args], full_env)
        stdin = subprocess.DEVNULL
        reader = None
        file_path = None
        cleanup = []
        if stdout == "pipe":
            reader, out = os.pipe()
        elif stdout == "broken-pipe":
            r, out = os.pipe()
            os.close(r)
        elif stdout == "file":
            if stdout_path is None:
                fd, stdout_path = tempfile.mkstemp(prefix="winetest-stdout-")
                os.close(fd)
                cleanup.append(lambda p=stdout_path: os.unlink(p))
            file_path = stdout_path
            out = os.open(stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            if self.user is not None:
                os.fchown(out, self.user.pw_uid, self.user.pw_gid)
        elif stdout == "devnull":
            out = os.open(os.devnull, os.O_WRONLY)
        elif stdout == "closed":
            out = None
            argv = ["sh", "-c", 'exec "$@" >&-', "sh"] + argv
        elif stdout == "pty":
            reader, out = os.openpty()
            tty.setraw(out)
            with contextlib.suppress(OSError):
                import fcntl
                fcntl.ioctl(out, termios.TIOCSWINSZ, struct.pack("HHHH", 25, 120, 0, 0))
            if self.user is not None:
                os.fchown(out, self.user.pw_uid, -1)
            stdin = out
        else:
            raise ValueError("unknown stdout kind %r" % stdout)
        if stdout == "closed":
            stdout_arg, stderr_arg = subprocess.DEVNULL, subprocess.DEVNULL
        else:
            stdout_arg = out
            stderr_arg = out if merge_stderr else subprocess.DEVNULL
        try:
            popen = subprocess.Popen(
                argv, cwd=cwd, env=full_env, stdin=stdin, stdout=stdout_arg, stderr=stderr_arg,
                start_new_session=True, close_fds=True)
        finally:
            if out is not None:
                os.close(out)
        if reader is not None:
            cleanup.append(lambda fd=reader: os.close(fd))
        return Running(popen, reader, file_path, cleanup)

    def run(self, exe, args=(), cwd=None, stdout="pipe", timeout=10.0, **kw):
        """Runs the program to its end, at most `timeout` seconds (then kills it). Returns a Result."""
        return self.start(exe, args, cwd=cwd, stdout=stdout, **kw).wait(timeout)

    def run_for(self, exe, seconds, args=(), cwd=None, stdout="pipe", **kw):
        """Runs the program for `seconds` and kills it (if it has not ended). Returns a Result."""
        running = self.start(exe, args, cwd=cwd, stdout=stdout, **kw)
        with contextlib.suppress(subprocess.TimeoutExpired):
            running.popen.wait(timeout=seconds)
        return running.finish()

    def _quiet(self, argv, timeout, env=None):
        """A Wine tool with no standard input or output: lasting processes it starts must hold no
        pipe of ours (CTest waits for them to close)."""
        full_env = self.env(env)
        return subprocess.run(self.command(argv, full_env), env=full_env, cwd="/",
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=timeout,
                              start_new_session=True).returncode

    # --- the prefix's wineserver --------------------------------------------------------------

    def start_server(self, timeout=180):
        """Makes sure the prefix exists and its persistent wineserver (`wineserver -p`) runs, with
        Wine's own services started away from any test's output. Remembers whether it started
        the server, so that stop_server() ends only its own."""
        os.makedirs(self.prefix, exist_ok=True)
        code = self._quiet(["wineserver", "-p"], 30)
        if code == 0:
            self.started_server = True
        elif code != 2:  # 2: one is running already
            raise RuntimeError("wineserver -p failed with %d for %s" % (code, self.prefix))
        ready = os.path.join(self.prefix, ".prefix-ready")
        if not os.path.exists(ready):
            self._quiet(["wineboot", "--init"], timeout)
            self._touch(ready)
        self._quiet(["wine", "cmd", "/c", "exit", "0"], 60)

    def _touch(self, path):
        with open(path, "a"):
            pass
        if self.user is not None:
            os.chown(path, self.user.pw_uid, self.user.pw_gid)

    def stop_server(self, timeout=30):
        """`wineserver -k` and waits for it to be gone (only if start_server() started it)."""
        if not self.started_server:
            return
        with contextlib.suppress(subprocess.TimeoutExpired):
            self._quiet(["wineserver", "-k"], timeout)
            self._quiet(["wineserver", "-w"], timeout)
        self.started_server = False


# --- the unprivileged user -------------------------------------------------------------------

TEST_USER = "rtltest"


def unprivileged_account():
    """The pwd entry of the user to run as: `nobody`, or `rtltest` (created with useradd when
    nobody is missing). None when not root: then the calling user is unprivileged already.
    Raises SkipTest when no such user can be had."""
    if os.geteuid() != 0:
        return None
    for name in ("nobody", TEST_USER):
        with contextlib.suppress(KeyError):
            entry = pwd.getpwnam(name)
            if entry.pw_uid != 0:
                return entry
    if not shutil.which("useradd"):
        raise unittest.SkipTest("no unprivileged user, and useradd is missing")
    done = subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                           TEST_USER], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        raise unittest.SkipTest("useradd %s refused: %s" % (TEST_USER, done.stderr.strip()))
    return pwd.getpwnam(TEST_USER)


class UnprivilegedWine(Wine):
    """A Wine prefix for an unprivileged user, in a temporary folder that the user owns:

        base/home    HOME
        base/prefix  WINEPREFIX, with its own persistent wineserver
        base/bin     copies of the programs, readable and executable by the user
        base/work-*  folders made by workdir()

    Use `shared()` to make it once per test run and `close()` (or atexit) to end its server and
    remove it."""

    _shared = None

    def __init__(self):
        account = unprivileged_account()
        self.base = tempfile.mkdtemp(prefix="winetest-user-")
        os.chmod(self.base, 0o755)
        home = os.path.join(self.base, "home")
        prefix = os.path.join(self.base, "prefix")
        self.bin = os.path.join(self.base, "bin")
        for d in (home, prefix, self.bin):
            os.mkdir(d)
        os.chmod(self.bin, 0o755)
        super().__init__(prefix, user=account, home=home)
        if account is not None:
            for d in (self.base, home, prefix):
                os.chown(d, account.pw_uid, account.pw_gid)
        self._counter = 0
        try:
            self.start_server()
        except BaseException:
            self.close()
            raise

    @classmethod
    def shared(cls):
        """The one instance of this test run, made on first use."""
        if cls._shared is None:
            cls._shared = cls()
        return cls._shared

    @classmethod
    def close_shared(cls):
        if cls._shared is not None:
            cls._shared.close()
            cls._shared = None

    @property
    def uid(self):
        return self.user.pw_uid if self.user is not None else os.getuid()

    @property
    def gid(self):
        return self.user.pw_gid if self.user is not None else os.getgid()

    def copy_program(self, exe):
        """A copy of exe in base/bin that the user can read and run; returns its path."""
        target = os.path.join(self.bin, os.path.basename(exe))
        shutil.copyfile(exe, target)
        os.chmod(target, 0o755)
        return target

    def workdir(self, owned=True, mode=0o755):
        """A new folder under base, owned by the user (owned) or by the caller, with `mode`."""
        self._counter += 1
        path = os.path.join(self.base, "work-%d" % self._counter)
        os.mkdir(path)
        if owned:
            os.chown(path, self.uid, self.gid)
        os.chmod(path, mode)
        return path

    def chown(self, path):
        os.chown(path, self.uid, self.gid)

    def close(self):
        try:
            self.stop_server()
        finally:
            shutil.rmtree(self.base, ignore_errors=True)


# --- a small filesystem that fills up --------------------------------------------------------

@contextlib.contextmanager
def mounted_tmpfs(size="64k", owner=None, parent=None):
    """Mounts a tmpfs of `size` on a new folder (as root) and yields its path; unmounts and
    removes it afterwards. `owner`: (uid, gid) of the filesystem's root. Raises SkipTest with the
    reason when not root or when mount is refused."""
    if os.geteuid() != 0:
        raise unittest.SkipTest("mounting a tmpfs needs root")
    if not shutil.which("mount"):
        raise unittest.SkipTest("mount is not installed")
    path = tempfile.mkdtemp(prefix="winetest-tmpfs-", dir=parent)
    options = "size=%s,mode=0755" % size
    if owner is not None:
        options += ",uid=%d,gid=%d" % owner
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", path],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if done.returncode != 0:
        os.rmdir(path)
        raise unittest.SkipTest("mount -t tmpfs refused: %s" % (done.stderr.strip() or done.returncode))
    try:
        yield path
    finally:
        _unmount(path)


def _unmount(path):
    for _ in range(20):
        done = subprocess.run(["umount", path], stdin=subprocess.DEVNULL, capture_output=True)
        if done.returncode == 0:
            break
        time.sleep(0.1)  # a Wine process that just ended may still hold it for a moment
    else:
        subprocess.run(["umount", "-l", path], stdin=subprocess.DEVNULL, capture_output=True)
    with contextlib.suppress(OSError):
        os.rmdir(path)


# --- waiting ---------------------------------------------------------------------------------

def wait_until(predicate, timeout, interval=0.01):
    """Polls predicate until it is true or `timeout` seconds pass; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def file_size(path):
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return -1


def is_directory_empty(path):
    return stat.S_ISDIR(os.stat(path).st_mode) and not os.listdir(path)
