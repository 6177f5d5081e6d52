// Benchmark: the user-space cost of the writer's line against a bare 15-byte copy loop, in one process.
#include <windows.h>

#include "rterror.h"
#include "startup.h"
#include "textrec.h"

using namespace rtl;

namespace {

constexpr int kLines = 2000000;
constexpr int kRounds = 9;

// The in/out slot of the measured channel: empties the buffer and nothing else.
void Discard(TextRec &t) { t.BufPos = 0; }

unsigned char g_sink[256];
const char kLine[] = "Hello, world!\r\n";

// The bare loop: the same 15 bytes copied into a 256-byte buffer, emptied when full.
__attribute__((noinline)) void BareLoop() {
  int pos = 0;
  for (int i = 0; i < kLines; ++i) {
    if (pos + 15 > 256)
      pos = 0;
    __builtin_memcpy(g_sink + pos, kLine, 15);
    pos += 15;
    asm volatile("" ::"r"(g_sink) : "memory");
  }
}

__attribute__((noinline)) void WriterLoop() {
  static constexpr ShortStr Line("Hello, world!");
  for (int i = 0; i < kLines; ++i) {
    TextRec &t = GetOutput();
    WriteString(0, t, Line.Ptr());
    IOCheck();
    WriteLnEnd(t);
    IOCheck();
  }
}

double Seconds(void (*loop)()) {
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  loop();
  QueryPerformanceCounter(&b);
  return double(b.QuadPart - a.QuadPart) / double(f.QuadPart);
}

void Sort(double *v, int n) {
  for (int i = 1; i < n; ++i)
    for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
      double x = v[j];
      v[j] = v[j - 1];
      v[j - 1] = x;
    }
}

void Say(const unsigned char *label, double value, double scale) {
  TextRec &out = CurrentThread().StdOut;
  WriteString(0, out, label);
  uint32_t v = static_cast<uint32_t>(value * scale + 0.5);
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
  TextRec &t = CurrentThread().Output;
  Assign(t, ShortStr("").Ptr());
  t.Mode = ModeOutput;
  t.InOutFunc = Discard;
  double bare[kRounds], writer[kRounds];
  for (int r = 0; r < kRounds; ++r) {
    bare[r] = Seconds(BareLoop);
    writer[r] = Seconds(WriterLoop);
  }
  Sort(bare, kRounds);
  Sort(writer, kRounds);
  double b = bare[kRounds / 2], w = writer[kRounds / 2];
  Say(ShortStr("bare loop ns/line     ").Ptr(), b / kLines * 1e9, 1000);
  Say(ShortStr("writer line ns/line   ").Ptr(), w / kLines * 1e9, 1000);
  Say(ShortStr("ratio writer/bare     ").Ptr(), w / b, 1000);
  do_exit();
}
