// For test programs on the runtime: lines on StdOut, and the case named on the command line.
#pragma once

#include <windows.h>

#include "rterror.h"
#include "textrec.h"
#include "threadvars.h"

namespace rtltest {

inline rtl::TextRec &Out() { return rtl::CurrentThread().StdOut; }

inline void Say(const unsigned char *text) {
  rtl::WriteString(0, Out(), text);
  rtl::WriteLnEnd(Out());
}

inline void SayNumber(const unsigned char *label, uint32_t value) {
  rtl::WriteString(0, Out(), label);
  rtl::WriteUnsigned(0, Out(), value);
  rtl::WriteLnEnd(Out());
}

// The case name: the last word of the command line.
inline const char *CaseName() {
  const char *line = GetCommandLineA();
  const char *word = line;
  for (const char *p = line; *p; ++p)
    if (*p == ' ')
      word = p + 1;
  return word;
}

inline bool Is(const char *name) {
  const char *c = CaseName();
  while (*name && *c == *name)
    ++c, ++name;
  return *name == 0 && *c == 0;
}

} // namespace rtltest
