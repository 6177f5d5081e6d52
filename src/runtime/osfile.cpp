// The OS layer on Windows file handles: the one place that calls kernel32 for files.
#include <windows.h>

#include "textrec.h"
#include "threadvars.h"

namespace rtl {

static HANDLE AsHandle(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Stores the OS's last error and translates it into the I/O status.
static void CaptureOsError() {
  Errno() = static_cast<int32_t>(LastOsError());
  Errno2InOutRes();
}

static bool InSet(const uint8_t *set, unsigned char c) { return (set[c / 8] >> (c % 8)) & 1; }

void DoDirSeparators(unsigned char *name) {
  unsigned length = 0;
  while (name[length] != 0)
    ++length;
  for (unsigned i = 0; i <= length; ++i)
    if (InSet(AllowDirectorySeparators, name[i]))
      name[i] = '\\';
}

static DWORD ShareFlags() {
  if ((FileMode & 0x30) == 0x30)
    return FILE_SHARE_WRITE;
  if ((FileMode & 0x10) == 0x10)
    return 0;
  if (FileMode == 0 || (FileMode & 0x20) == 0x20)
    return FILE_SHARE_READ;
  if ((FileMode & 0x40) == 0x40)
    return fmShareDenyNoneFlags;
  return 0;
}

void do_open(TextRec &t, unsigned char *name, uint32_t flags) {
  DoDirSeparators(name);
  if (!(flags & OpenNoCloseCheck)) {
    switch (t.Mode) {
    case ModeClosed:
      break;
    case ModeInput:
    case ModeOutput:
    case ModeInOut:
      do_close(t.Handle);
      break;
    default:
      InOutRes() = 102;
      return;
    }
  }
  t.Handle = UnusedHandle;
  DWORD share = ShareFlags();
  static const int32_t modes[] = {ModeInput, ModeOutput, ModeInOut};
  static const DWORD access[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  t.Mode = modes[flags & 3];
  DWORD creation = (flags & OpenCreate) ? CREATE_ALWAYS : OPEN_EXISTING;
  if (name[0] == 0) {
    t.Handle = t.Mode == ModeInput ? StdInputHandle : StdOutputHandle;
    return;
  }
  // The handle is inheritable: the flag has all bits set.
  SECURITY_ATTRIBUTES security = {sizeof(SECURITY_ATTRIBUTES), nullptr, -1};
  HANDLE h = CreateFileA(reinterpret_cast<const char *>(name), access[flags & 3], share, &security,
                         creation, FILE_ATTRIBUTE_NORMAL, nullptr);
  t.Handle = reinterpret_cast<uintptr_t>(h);
  bool failed = t.Handle == 0 || t.Handle == UnusedHandle;
  if ((flags & OpenAppend) && !failed) {
    do_seekend(t.Handle);
    t.Mode = ModeOutput;
  }
  if (failed)
    CaptureOsError();
}

// A console on a Unicode output code page may report fewer bytes than it took in.
static bool IsUnicodeConsole(uintptr_t handle) {
  DWORD mode;
  if (!GetConsoleMode(AsHandle(handle), &mode))
    return false;
  switch (GetConsoleOutputCP()) {
  case 1200:
  case 1201:
  case 12000:
  case 12001:
  case 65000:
  case 65001:
    return true;
  default:
    return false;
  }
}

// do_write's steps after its WriteFile, given what WriteFile returned and the count it reported
// written: the count do_write returns; after a failure the OS's last error is captured.
static int32_t WrittenCount(uintptr_t handle, BOOL ok, DWORD written, int32_t count) {
  if (!ok) {
    CaptureOsError();
    return static_cast<int32_t>(written);
  }
  if (static_cast<int32_t>(written) < count && IsUnicodeConsole(handle))
    written = count;
  return static_cast<int32_t>(written);
}

int32_t do_write(uintptr_t handle, const void *bytes, int32_t count) {
  DWORD written = 0;
  BOOL ok = WriteFile(AsHandle(handle), bytes, count, &written, nullptr);
  return WrittenCount(handle, ok, written, count);
}

// Hands the waiting bytes to the OS; they are dropped whether or not the write succeeded. It is
// do_write's steps with its WriteFile here, so that a full buffer goes to the OS through one frame:
// a write that took every byte needs none of the rest.
void FileWriteFunc(TextRec &t) {
  int32_t count = t.BufPos;
  if (count == 0)
    return;
  DWORD written = 0;
  BOOL ok = WriteFile(AsHandle(t.Handle), t.BufPtr, count, &written, nullptr);
  if (__builtin_expect(!ok || static_cast<int32_t>(written) != count, false) &&
      WrittenCount(t.Handle, ok, written, count) != count)
    InOutRes() = 101;
  t.BufPos = 0;
}

int32_t do_read(uintptr_t handle, void *bytes, int32_t count) {
  DWORD got = 0;
  if (!ReadFile(AsHandle(handle), bytes, count, &got, nullptr)) {
    Errno() = static_cast<int32_t>(LastOsError());
    if (Errno() == ERROR_BROKEN_PIPE)
      Errno() = 0; // a pipe whose writer has gone reads as 0 bytes
    else
      Errno2InOutRes();
  }
  return static_cast<int32_t>(got);
}

void do_close(uintptr_t handle) {
  if (!do_isdevice(handle))
    CloseHandle(AsHandle(handle));
}

int64_t do_seekend(uintptr_t handle) {
  LONG high = 0;
  DWORD low = SetFilePointer(AsHandle(handle), 0, &high, FILE_END);
  if (low == INVALID_SET_FILE_POINTER && LastOsError() != 0)
    CaptureOsError();
  return (static_cast<int64_t>(high) << 32) | low;
}

bool do_isdevice(uintptr_t handle) { return GetFileType(AsHandle(handle)) == FILE_TYPE_CHAR; }

void Errno2InOutRes() {
  int32_t e = Errno();
  uint16_t r;
  if (e >= 19 && e <= 31)
    r = static_cast<uint16_t>(e + 131);
  else if (e == 32 || e == 145 || e == 183)
    r = 5;
  else if (e == 112)
    r = 101;
  else
    r = static_cast<uint16_t>(e); // 0 to 18 and every code not named here keep their number
  Errno() = 0;
  InOutRes() = r;
}

} // namespace rtl
