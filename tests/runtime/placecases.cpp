// A program on the runtime whose body runs one case of error placement, named by its command line.
#include "caseprogram.h"
#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;
using namespace rtltest;

namespace {

volatile int g_zero = 0;
volatile int g_one = 1;
int *volatile g_null = nullptr;
volatile int g_sink;

// Leaf routines that fault: plain C++ with a divide and with a write through null, and a routine of
// inline asm only. Each must fault in its own frame: on i386 with EBP holding it, on x86-64 as its
// unwind information finds it.
__attribute__((noinline)) int Divide(int dividend) { return dividend / g_zero; }

__attribute__((noinline)) void WriteThroughNull() { *g_null = 1; }

__attribute__((noinline)) void WriteThroughNullInAsm() {
  asm volatile("xorl %%eax, %%eax\n\t"
               "movl %%eax, (%%eax)"
               :
               :
               : "eax", "memory");
}

// A call through a null routine pointer, made through a register: it has no instruction of its own,
// and is placed at its call site in this routine.
void (*volatile g_nullRoutine)() = nullptr;

__attribute__((noinline)) void CallThroughNull() {
  void (*routine)() = g_nullRoutine;
  asm("" : "+r"(routine));
  routine();
  g_sink = 4; // the call is no tail call
}

// The leaves three calls below the body: the body calls Outer, Outer Middle, Middle the leaf.
__attribute__((noinline)) void Middle(int leaf) {
  if (leaf == 1)
    g_sink = Divide(g_one);
  else if (leaf == 2)
    WriteThroughNull();
  else if (leaf == 3)
    WriteThroughNullInAsm();
  else
    CallThroughNull();
}

__attribute__((noinline)) void Outer(int leaf) { Middle(leaf); }

// An exit procedure that faults: run after the fault of a case, its report's frames pass through
// the landing routine into the first fault's place.
void DivideOnExit() { g_sink = Divide(g_one); }

// Checks that a compiler could merge into one call; each failure must be placed at the check of
// its own path or routine. Three paths that end alike, the first two the same in everything:
__attribute__((noinline)) void CheckOnePath(int path) {
  if (path == 1) {
    InOutRes() = 101;
    IOCheck();
  } else if (path == 2) {
    InOutRes() = 101;
    IOCheck();
  } else {
    InOutRes() = 102;
    IOCheck();
  }
}

// two paths that start alike:
__attribute__((noinline)) void CheckAtPathStart(int path) {
  InOutRes() = 104;
  if (path == 1) {
    IOCheck();
    g_sink = 1;
  } else {
    IOCheck();
    g_sink = 2;
  }
}

// two paths the same in everything, each a check alone, around a path without one:
__attribute__((noinline)) void CheckOnOuterPaths(int path) {
  InOutRes() = 106;
  if (path == 1)
    IOCheck();
  else if (path == 2)
    g_sink = 2;
  else
    IOCheck();
}

// two routines alike in everything, each ending in its check.
__attribute__((noinline)) void CheckFirstTwin() {
  InOutRes() = 105;
  IOCheck();
}

__attribute__((noinline)) void CheckSecondTwin() {
  InOutRes() = 105;
  IOCheck();
}

// The number of the case named on the command line among names, counting from 1; 0 for none.
template <int N> int CaseNumber(const char *const (&names)[N]) {
  for (int i = 0; i < N; ++i)
    if (Is(names[i]))
      return i + 1;
  return 0;
}

} // namespace

// Each routine is called from one place in the body, so that each return address into the body
// belongs to one case.
void ProgramMain() {
  static const char *const Leaves[] = {"divide", "nullwrite", "asmwrite", "nullcall"};
  static const char *const Ends[] = {"end1", "end2", "end3"};
  static const char *const Starts[] = {"start1", "start2"};
  static const char *const Outers[] = {"outer1", "outer2", "outer3"};
  InitializeUnits();
  if (int leaf = CaseNumber(Leaves))
    Outer(leaf);
  if (Is("exitdivide")) {
    ExitProc = DivideOnExit;
    Middle(2);
  }
  if (int path = CaseNumber(Ends))
    CheckOnePath(path);
  if (int path = CaseNumber(Starts))
    CheckAtPathStart(path);
  if (int path = CaseNumber(Outers))
    CheckOnOuterPaths(path);
  if (Is("twin1"))
    CheckFirstTwin();
  if (Is("twin2"))
    CheckSecondTwin();
  Say(ShortStr("no error").Ptr());
  Halt(99);
}
