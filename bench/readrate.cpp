// Lines read from a file (or standard input, named "-") with ReadString and ReadLnEnd, the buffer
// the record's own or 64 KiB ("64k" as second argument); prints the count of lines and bytes.
#include "env/params.h"
#include "rterror.h"
#include "startup.h"
#include "textin/textin.h"

using namespace rtl;

namespace {
unsigned char Big[65536];
}

void ProgramMain() {
  InitializeUnits();
  const char *name = ParamStr(1);
  const char *size = ParamStr(2);
  TextRec file;
  TextRec *t = &CurrentThread().Input;
  if (!(name[0] == '-' && name[1] == 0)) {
    ShortString shortName;
    ParamStr(1, shortName);
    Assign(file, shortName);
    t = &file;
  }
  if (size[0] == '6')
    SetTextBuf(*t, Big, sizeof Big);
  if (t == &file)
    Reset(file);
  IOCheck();
  uint32_t lines = 0, bytes = 0;
  ShortString s;
  while (!Eof(*t)) {
    ReadString(*t, s);
    ReadLnEnd(*t);
    bytes += s[0];
    ++lines;
  }
  IOCheck();
  WriteUnsigned(0, CurrentThread().StdOut, lines);
  WriteString(0, CurrentThread().StdOut, ShortStr(" ").Ptr());
  WriteUnsigned(0, CurrentThread().StdOut, bytes);
  WriteLnEnd(CurrentThread().StdOut);
  do_exit();
}
