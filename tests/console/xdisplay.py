"""A virtual X server for tests (Xvfb), a few requests of the X protocol, and its screen as PNG.

- `VirtualDisplay`: starts Xvfb on a free display (it picks the number itself, -displayfd),
  optionally with its framebuffer in a file (-fbdir), and stops it; SkipTest with the reason where
  it cannot start.
- `XConnection`: the X11 protocol over the display's Unix socket, just what closing a window the
  way a window manager does needs (a window manager is not running): atoms, a window's
  WM_PROTOCOLS, and the WM_DELETE_WINDOW message.
- `write_png`: a rectangle of the framebuffer (an XWD file) as a PNG file.

Standard library only.
"""

import contextlib
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import zlib

SCREEN = (1024, 768)


class VirtualDisplay:
    def __init__(self, framebuffer=False, start_bound=15.0):
        if not shutil.which("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed (Debian package xvfb)")
        self.fbdir = tempfile.mkdtemp(prefix="xvfb-")
        self.log_path = os.path.join(self.fbdir, "Xvfb.log")
        read_end, write_end = os.pipe()
        with open(self.log_path, "wb") as log:
            self.popen = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN,
                 "-nolisten", "tcp", "-noreset"] + (["-fbdir", self.fbdir] if framebuffer else []),
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(write_end,),
                start_new_session=True)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + start_bound
        try:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([read_end], [], [], 0.1)
                if ready:
                    data = os.read(read_end, 16)
                    if not data:
                        break  # Xvfb ended
                    number += data
        finally:
            os.close(read_end)
        if not number.strip().isdigit():
            reason = "Xvfb did not start: %s" % self._log_tail()
            self.stop()
            raise unittest.SkipTest(reason)
        self.number = int(number)
        self.name = ":%d" % self.number

    def _log_tail(self):
        with contextlib.suppress(OSError), open(self.log_path, "rb") as f:
            lines = f.read().decode(errors="replace").strip().splitlines()
            return " / ".join(lines[-3:]) or "no message"
        return "no message"

    @property
    def framebuffer(self):
        return os.path.join(self.fbdir, "Xvfb_screen0")

    def stop(self):
        if self.popen.poll() is None:
            self.popen.terminate()
            try:
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        shutil.rmtree(self.fbdir, ignore_errors=True)


class XConnection:
    """One client connection; requests are sent in order and each reply is awaited."""

    def __init__(self, display_number):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect("/tmp/.X11-unix/X%d" % display_number)
        # little-endian, protocol 11.0, no authorisation (Xvfb's local default)
        self.sock.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        status, _, _, _, extra = struct.unpack("<BBHHH", self._read(8))
        body = self._read(extra * 4)
        if status != 1:
            raise OSError("X server refused the connection: %r" % body[:80])

    def close(self):
        self.sock.close()

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise OSError("the X server closed the connection")
            data += chunk
        return data

    def _call(self, request):
        """Sends a request that has a reply and returns the reply (events are skipped)."""
        self.sock.sendall(request)
        while True:
            head = self._read(32)
            if head[0] == 0:
                raise OSError("X error %d (request opcode %d)" % (head[1], request[0]))
            if head[0] == 1:
                return head + self._read(struct.unpack("<I", head[4:8])[0] * 4)

    def atom(self, name):
        """InternAtom."""
        data = name.encode()
        pad = b"\0" * (-len(data) % 4)
        reply = self._call(struct.pack("<BBHHxx", 16, 0, 2 + (len(data) + len(pad)) // 4,
                                       len(data)) + data + pad)
        return struct.unpack("<I", reply[8:12])[0]

    def atom_list(self, window, prop):
        """GetProperty of a list of atoms (format 32); [] when the window has none."""
        reply = self._call(struct.pack("<BBHIIIII", 20, 0, 6, window, prop, 0, 0, 256))
        if reply[1] != 32:
            return []
        count = struct.unpack("<I", reply[16:20])[0]
        return list(struct.unpack("<%dI" % count, reply[32:32 + 4 * count]))

    def close_window(self, window):
        """What a window manager does when its close button is pressed, for a window that takes
        part in WM_DELETE_WINDOW: a ClientMessage WM_PROTOCOLS [WM_DELETE_WINDOW, CurrentTime] sent
        to the window (event mask 0: to the client that made it). False when the window does not
        list WM_DELETE_WINDOW in its WM_PROTOCOLS (a window manager would destroy it instead)."""
        protocols = self.atom("WM_PROTOCOLS")
        delete = self.atom("WM_DELETE_WINDOW")
        if delete not in self.atom_list(window, protocols):
            return False
        event = struct.pack("<BBHII5I", 33, 32, 0, window, protocols, delete, 0, 0, 0, 0)
        self.sock.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        self._call(struct.pack("<BxH", 43, 1))  # GetInputFocus: the round trip says it was taken
        return True


def read_framebuffer(path):
    """(width, height, bytes per line, offset of the pixels, data) of Xvfb's 32-bit XWD file."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    header_size, depth, width, height = fields[0], fields[3], fields[4], fields[5]
    bits_per_pixel, bytes_per_line, ncolors = fields[11], fields[12], fields[19]
    if bits_per_pixel != 32 or depth != 24:
        raise ValueError("framebuffer of %d bits a pixel, depth %d" % (bits_per_pixel, depth))
    return width, height, bytes_per_line, header_size + 12 * ncolors, data


def crop_rgb(path, x, y, width, height):
    """The rows of the rectangle as RGB bytes (the file's pixels are B, G, R, unused)."""
    _, _, bytes_per_line, offset, data = read_framebuffer(path)
    rows = []
    for row in range(y, y + height):
        start = offset + row * bytes_per_line + x * 4
        pixels = data[start:start + width * 4]
        rgb = bytearray(width * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = pixels[2::4], pixels[1::4], pixels[0::4]
        rows.append(bytes(rgb))
    return rows


def write_png(rows, path):
    """RGB rows (equal lengths) as an 8-bit truecolour PNG."""
    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body
                + struct.pack(">I", zlib.crc32(kind + body)))
    height, width = len(rows), len(rows[0]) // 3
    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on each row
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
        f.write(chunk(b"IEND", b""))
