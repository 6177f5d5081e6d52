// A program on the runtime that reads its Input line by line and shows each line as it read it,
// for the console window test: "read: TEXT" a line (a byte outside the printable ones as <HH>),
// then at the end of the input a further read and end test and "end N".
#include "caseprogram.h"
#include "rterror.h"
#include "startup.h"
#include "textin/textin.h"

using namespace rtl;
using namespace rtltest;

namespace {

// The line with each byte outside 0x20..0x7E as <HH>, at most 255 characters of it.
void ShowLine(const ShortString &s) {
  static const char hex[] = "0123456789ABCDEF";
  WriteString(0, Out(), ShortStr("read: ").Ptr());
  for (int i = 1; i <= s[0]; ++i) {
    unsigned char c = s[i];
    unsigned char shown[5] = {1, c};
    if (c < 0x20 || c > 0x7E) {
      shown[0] = 4;
      shown[1] = '<';
      shown[2] = hex[c >> 4];
      shown[3] = hex[c & 0xF];
      shown[4] = '>';
    }
    WriteString(0, Out(), shown);
  }
  WriteLnEnd(Out());
}

// Reads the channel to its end, showing each line, then reads once more and tests the end again;
// "end N" with the count of lines.
uint32_t ReadToTheEnd(TextRec &in) {
  uint32_t lines = 0;
  ShortString s;
  while (!Eof(in)) {
    ReadString(in, s);
    ReadLnEnd(in);
    ShowLine(s);
    ++lines;
  }
  // After the end, a read gives nothing and the end stays, without waiting for more input.
  ReadString(in, s);
  if (s[0] != 0 || !Eof(in))
    Say(ShortStr("more after the end").Ptr());
  SayNumber(ShortStr("end ").Ptr(), lines);
  return lines;
}

} // namespace

// "readlines": Input to its end; "readlines again": then Input opened again with Reset and read to
// its next end. The exit code is the count of lines read.
void ProgramMain() {
  InitializeUnits();
  TextRec &in = CurrentThread().Input;
  uint32_t lines = ReadToTheEnd(in);
  if (Is("again")) {
    Reset(in);
    IOCheck();
    lines += ReadToTheEnd(in);
  }
  IOCheck();
  Halt(static_cast<int32_t>(lines));
}
