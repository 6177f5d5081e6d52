// wc: the lines, words and bytes of each file named on the command line, or of standard input, a
// line each as POSIX wc prints them ("lines words bytes name"), and their total when there are
// several. A file that cannot be read gets a line on StdErr; the others are still counted, and the
// exit code is then 1.
#include "env/params.h"
#include "rterror.h"
#include "startup.h"
#include "textin/textin.h"
#include "textrec.h"

using namespace rtl;

namespace {

struct Counts {
  uint64_t Lines = 0, Words = 0, Bytes = 0;
  void Add(const Counts &other) {
    Lines += other.Lines;
    Words += other.Words;
    Bytes += other.Bytes;
  }
};

unsigned char ReadBuffer[65536];
unsigned char Piece[65536];

// Words as the C locale's wc takes them: white space ends one, a printable character starts one, and
// any other byte (a control character, one above 0x7E) does neither.
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Counts what the channel holds: a line's text by pieces, its line end by characters.
void CountChannel(TextRec &t, Counts &counts) {
  bool inWord = false;
  while (InOutRes() == 0) {
    int32_t n = ReadString(t, Piece, sizeof Piece);
    for (int32_t i = 0; i < n; ++i) {
      unsigned char c = Piece[i];
      if (IsSpace(c)) {
        inWord = false;
      } else if (c > ' ' && c < 0x7F) {
        counts.Words += !inWord;
        inWord = true;
      }
    }
    counts.Bytes += static_cast<uint32_t>(n);
    if (Eof(t))
      return;
    if (Eoln(t)) {
      if (ReadChar(t) == '\r') { // CR LF
        ReadChar(t);
        ++counts.Bytes;
      }
      ++counts.Bytes;
      ++counts.Lines;
      inWord = false;
    }
  }
}

TextRec &Out() { return CurrentThread().StdOut; }
TextRec &Err() { return CurrentThread().StdErr; }

// Digits by subtracting powers of ten: no 64-bit division, which would come from libgcc without a
// frame of its own.
void WriteNumber(TextRec &t, uint64_t value) {
  unsigned char text[21];
  int length = 0;
  static const uint64_t powers[20] = {10000000000000000000u,
                                      1000000000000000000,
                                      100000000000000000,
                                      10000000000000000,
                                      1000000000000000,
                                      100000000000000,
                                      10000000000000,
                                      1000000000000,
                                      100000000000,
                                      10000000000,
                                      1000000000,
                                      100000000,
                                      10000000,
                                      1000000,
                                      100000,
                                      10000,
                                      1000,
                                      100,
                                      10,
                                      1};
  for (int i = 0; i < 20; ++i) {
    unsigned char digit = '0';
    for (; value >= powers[i]; value -= powers[i])
      ++digit;
    if (digit != '0' || length > 0 || i == 19)
      text[1 + length++] = digit;
  }
  text[0] = static_cast<unsigned char>(length);
  WriteString(0, t, text);
}

// A zero-terminated text of any length, in pieces of at most 255 characters.
void WriteText(TextRec &t, const char *text) {
  while (*text) {
    ShortString piece;
    int n = 0;
    while (n < 255 && text[n])
      piece[1 + n] = static_cast<unsigned char>(text[n]), ++n;
    piece[0] = static_cast<unsigned char>(n);
    WriteString(0, t, piece);
    text += n;
  }
}

void WriteCounts(const Counts &counts, const char *name) {
  WriteNumber(Out(), counts.Lines);
  WriteString(0, Out(), ShortStr(" ").Ptr());
  WriteNumber(Out(), counts.Words);
  WriteString(0, Out(), ShortStr(" ").Ptr());
  WriteNumber(Out(), counts.Bytes);
  if (*name) {
    WriteString(0, Out(), ShortStr(" ").Ptr());
    WriteText(Out(), name);
  }
  WriteLnEnd(Out());
}

// The line on StdErr for a file that could not be read: its name and the I/O status.
void Complain(const char *name, uint32_t status) {
  WriteString(0, Err(), ShortStr("wc: ").Ptr());
  WriteText(Err(), name);
  WriteString(0, Err(), ShortStr(": error ").Ptr());
  WriteUnsigned(0, Err(), status);
  WriteLnEnd(Err());
}

// Counts one file; false, with its line on StdErr, where it could not be opened or read.
bool CountFile(int32_t index, Counts &counts) {
  const char *name = ParamStr(index);
  ShortString shortName;
  ParamStr(index, shortName);
  if (name[shortName[0]] != 0) { // longer than a channel's name may be
    Complain(name, 3);
    return false;
  }
  TextRec file;
  Assign(file, shortName);
  SetTextBuf(file, ReadBuffer, sizeof ReadBuffer);
  Reset(file);
  if (InOutRes() == 0)
    CountChannel(file, counts);
  uint16_t status = InOutRes();
  InOutRes() = 0;
  if (file.Mode == ModeInput)
    Close(file);
  InOutRes() = 0;
  if (status != 0)
    Complain(name, status);
  return status == 0;
}

} // namespace

void ProgramMain() {
  InitializeUnits();
  int32_t count = ParamCount();
  bool failed = false;
  Counts total;
  if (count == 0) {
    TextRec &in = CurrentThread().Input;
    SetTextBuf(in, ReadBuffer, sizeof ReadBuffer);
    CountChannel(in, total);
    failed = InOutRes() != 0;
    if (failed)
      Complain("-", InOutRes());
    InOutRes() = 0;
    WriteCounts(total, "");
  }
  for (int32_t i = 1; i <= count; ++i) {
    Counts counts;
    if (CountFile(i, counts)) {
      WriteCounts(counts, ParamStr(i));
      total.Add(counts);
    } else {
      failed = true;
    }
  }
  if (count > 1)
    WriteCounts(total, "total");
  IOCheck();
  if (failed)
    Halt(1);
  do_exit();
}
