// Splitting a command line into its arguments, by the Microsoft C runtime's rules.
#include "params.h"

namespace rtl {

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

// Where the arguments go: nowhere when only counting.
struct ArgWriter {
  wchar_t **Args;
  wchar_t *Chars;
  int32_t Count = 0;
  int32_t Units = 0;
  void Begin() const {
    if (Args)
      Args[Count] = Chars + Units;
  }
  void Put(wchar_t c) {
    if (Chars)
      Chars[Units] = c;
    ++Units;
  }
  void End() {
    Put(0);
    ++Count;
  }
};

// The program's name: quotes toggle quoting and are dropped; backslashes are characters.
const wchar_t *SplitProgramName(const wchar_t *p, ArgWriter &out) {
  out.Begin();
  bool quoted = false;
  for (; *p && (quoted || !IsBlank(*p)); ++p) {
    if (*p == L'"')
      quoted = !quoted;
    else
      out.Put(*p);
  }
  out.End();
  return p;
}

// One argument, from its first character to the blank outside quotes or the end of the line.
const wchar_t *SplitArgument(const wchar_t *p, ArgWriter &out) {
  out.Begin();
  bool quoted = false;
  while (*p && (quoted || !IsBlank(*p))) {
    if (*p == L'\\') {
      int32_t backslashes = 0;
      for (; *p == L'\\'; ++p)
        ++backslashes;
      bool beforeQuote = *p == L'"';
      for (int32_t i = 0; i < (beforeQuote ? backslashes / 2 : backslashes); ++i)
        out.Put(L'\\');
      if (beforeQuote && backslashes % 2 == 1) {
        out.Put(L'"');
        ++p;
      }
    } else if (*p == L'"') {
      if (quoted && p[1] == L'"') {
        out.Put(L'"');
        p += 2;
      } else {
        quoted = !quoted;
        ++p;
      }
    } else {
      out.Put(*p++);
    }
  }
  out.End();
  return p;
}

} // namespace

// NOLINTNEXTLINE(readability-non-const-parameter): the arguments are written through chars
CommandLineSplit SplitCommandLine(const wchar_t *line, wchar_t **args, wchar_t *chars) {
  ArgWriter out{args, chars};
  const wchar_t *p = SplitProgramName(line, out);
  for (;;) {
    while (IsBlank(*p))
      ++p;
    if (!*p)
      break;
    p = SplitArgument(p, out);
  }
  return {out.Count, out.Units};
}

} // namespace rtl
