// A program on the runtime that prints its argument list in every form, or (with RTL_ARGCASE set to
// nomemory) asks for it with no address space left.
#include <windows.h>

#include "caseprogram.h"
#include "env/params.h"
#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;
using namespace rtltest;

namespace {

void WriteHex(uint32_t value, int digits) {
  static const char hex[] = "0123456789ABCDEF";
  unsigned char text[10] = {static_cast<unsigned char>(digits + 1), ' '};
  for (int i = digits; i >= 1; --i, value >>= 4)
    text[i + 1] = hex[value & 0xF];
  WriteString(0, Out(), text);
}

// Argument i as three lines: its 16-bit units, its 8-bit bytes, its length-prefixed bytes.
void ShowArgument(int32_t i) {
  WriteString(0, Out(), ShortStr("W").Ptr());
  for (const wchar_t *w = ParamStrW(i); *w; ++w)
    WriteHex(static_cast<uint16_t>(*w), 4);
  WriteLnEnd(Out());
  WriteString(0, Out(), ShortStr("A").Ptr());
  for (const char *a = ParamStr(i); *a; ++a)
    WriteHex(static_cast<unsigned char>(*a), 2);
  WriteLnEnd(Out());
  ShortString s;
  ParamStr(i, s);
  WriteString(0, Out(), ShortStr("S").Ptr());
  for (int k = 1; k <= s[0]; ++k)
    WriteHex(s[k], 2);
  WriteLnEnd(Out());
}

// Reserves every free piece of address space, the largest first.
void ExhaustAddressSpace() {
  size_t size = sizeof(void *) == 8 ? static_cast<size_t>(1) << 44 : static_cast<size_t>(1) << 30;
  while (size >= 4096) {
    if (!VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS))
      size /= 2;
  }
}

FramePointer g_callerFrame;

// The error must be placed at the call of ParamCount below: the return address behind a direct
// call of it, in this routine's frame.
void CheckPlacement(int32_t number, CodePointer addr, FramePointer frame) {
  const unsigned char *ret = static_cast<const unsigned char *>(addr);
  int32_t offset;
  Move(ret - 4, &offset, 4);
  bool atCall = ret[-5] == 0xE8 && ret + offset == reinterpret_cast<const unsigned char *>(
                                                       static_cast<int32_t (*)()>(ParamCount));
  SayNumber(ShortStr("error ").Ptr(), static_cast<uint32_t>(number));
  Say(atCall ? ShortStr("at the call").Ptr() : ShortStr("not at the call").Ptr());
  Say(frame == g_callerFrame ? ShortStr("in the caller's frame").Ptr()
                             : ShortStr("not in the caller's frame").Ptr());
}

__attribute__((noinline)) void CountWithoutMemory() {
  g_callerFrame = RTL_OWN_FRAME();
  ErrorProc = CheckPlacement;
  ExhaustAddressSpace();
  ParamCount();
  Say(ShortStr("ParamCount returned").Ptr());
}

} // namespace

void ProgramMain() {
  InitializeUnits();
  char which[16] = {};
  GetEnvironmentVariableA("RTL_ARGCASE", which, sizeof which);
  if (which[0] == 'n') {
    CountWithoutMemory();
    do_exit();
  }
  int32_t count = ParamCount();
  SayNumber(ShortStr("count ").Ptr(), static_cast<uint32_t>(count));
  for (int32_t i = -1; i <= count + 1; ++i)
    ShowArgument(i);
  do_exit();
}
