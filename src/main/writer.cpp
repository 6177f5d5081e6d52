// The writer: points Output at "Output.txt" and writes "Hello, world!" lines into it forever.
#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;

void ProgramMain() {
  static constexpr ShortStr FileName("Output.txt");
  static constexpr ShortStr Line("Hello, world!");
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
