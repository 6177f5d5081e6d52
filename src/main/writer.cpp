// The writer: points Output at "Output.txt" and writes "Hello, world!" lines into it forever.
#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;

// Flattened: WriteString and WriteLnEnd, inline operations, go into the loop whole, so the line
// makes no call but the two checks. IOCheck, defined elsewhere, stays a call of its own at each
// check site.
RTL_LINE_ROUTINE void ProgramMain() {
  static constexpr ShortStr FileName("Output.txt");
  // Declared with auto: GCC 12 leaves a constant whose class template arguments are deduced in
  // writable data, and then cannot fold the line's bytes into the code that copies them.
  static constexpr auto Line = ShortStr("Hello, world!");
  InitializeUnits();
  Assign(CurrentThread().Output, FileName.Ptr());
  Rewrite(CurrentThread().Output);
  IOCheck();
  for (;;) {
    TextRec &t = GetOutput();
    WriteString(0, t, Line.Ptr());
    IOCheck();
    WriteLnEnd(t);
    IOCheck();
  }
  do_exit(); // never reached: the loop has no exit
}
