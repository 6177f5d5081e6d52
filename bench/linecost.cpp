// Benchmark: the user-space cost of the writer's line against a bare 15-byte copy loop, in one process.
#include <windows.h>

#include "barecopy.h"
#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;

namespace {

constexpr int kLines = 2000000;
constexpr int kRounds = 9;

constexpr int kBlocks = kLines * 15 / 256; // the buffers those lines fill

// The in/out slot of the measured channel: empties the buffer and counts it, nothing else.
volatile int g_blocksLeft;
void Discard(TextRec &t) {
  t.BufPos = 0;
  g_blocksLeft = g_blocksLeft - 1;
}

void Bare() { BareLoop(kLines); }

// A tree older than the line routine's own compiler settings flattens the writer's body only.
#ifndef RTL_LINE_ROUTINE
#define RTL_LINE_ROUTINE __attribute__((flatten))
#endif

// The writer's line as its body has it: flattened, the line's constant declared with auto, the
// channel set up before the loop, as the writer's Assign and Rewrite are. The loop ends when the
// slot has emptied kBlocks buffers: a counter of its own would take a register from the line,
// which the writer's endless loop does not.
__attribute__((noinline)) RTL_LINE_ROUTINE void WriterLoop() {
  static constexpr auto Line = ShortStr("Hello, world!");
  TextRec &channel = CurrentThread().Output;
  Assign(channel, ShortStr("").Ptr());
  channel.Mode = ModeOutput;
  channel.InOutFunc = Discard;
  for (g_blocksLeft = kBlocks; g_blocksLeft > 0;) {
    TextRec &t = GetOutput();
    WriteString(0, t, Line.Ptr());
    IOCheck();
    WriteLnEnd(t);
    IOCheck();
  }
}

// Integers only: with a double GCC realigns the frame on the 4-byte aligned stack, and the
// realigned frame's tear-down is not a plain one.
int64_t Ticks(void (*loop)()) {
  LARGE_INTEGER a, b;
  QueryPerformanceCounter(&a);
  loop();
  QueryPerformanceCounter(&b);
  return b.QuadPart - a.QuadPart;
}

void Sort(int64_t *v, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
      int64_t x = v[j];
      v[j] = v[j - 1];
      v[j - 1] = x;
    }
}

// Writes the label and a value given in thousandths, with three decimals.
void Say(const unsigned char *label, int32_t thousandths) {
  TextRec &out = CurrentThread().StdOut;
  WriteString(0, out, label);
  uint32_t v = static_cast<uint32_t>(thousandths);
  WriteUnsigned(0, out, v / 1000);
  WriteString(0, out, ShortStr(".").Ptr());
  uint32_t frac = v % 1000;
  WriteString(0, out,
              frac < 10    ? ShortStr("00").Ptr()
              : frac < 100 ? ShortStr("0").Ptr()
                           : ShortStr("").Ptr());
  WriteUnsigned(0, out, frac);
  WriteLnEnd(out);
}

} // namespace

void ProgramMain() {
  InitializeUnits();
  int64_t bare[kRounds], writer[kRounds];
  for (int r = 0; r < kRounds; ++r) {
    bare[r] = Ticks(Bare);
    writer[r] = Ticks(WriterLoop);
  }
  Sort(bare, kRounds);
  Sort(writer, kRounds);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  double b = double(bare[kRounds / 2]), w = double(writer[kRounds / 2]);
  double perLine = double(frequency.QuadPart) * kLines / 1e12; // a count per line, in ps
  Say(ShortStr("bare loop ns/line     ").Ptr(), int32_t(b / perLine + 0.5));
  Say(ShortStr("writer line ns/line   ").Ptr(), int32_t(w / perLine + 0.5));
  Say(ShortStr("ratio writer/bare     ").Ptr(), int32_t(w / b * 1000 + 0.5));
  do_exit();
}
