// hello: greets on the console, then creates Hello.txt; a failed creation ends with its error.
#include "rterror.h"
#include "startup.h"

void ProgramMain() {
  static constexpr rtl::ShortStr Greeting("Hello from a program on the runtime");
  static constexpr rtl::ShortStr FileName("Hello.txt");
  rtl::InitializeUnits();
  rtl::WriteString(0, rtl::CurrentThread().StdOut, Greeting.Ptr());
  rtl::WriteLnEnd(rtl::CurrentThread().StdOut);
  rtl::IOCheck();
  rtl::Assign(rtl::CurrentThread().Output, FileName.Ptr());
  rtl::Rewrite(rtl::CurrentThread().Output);
  rtl::IOCheck();
  rtl::do_exit();
}
