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

// The in/out slot of the measured channel: empties the buffer and nothing else.
void Discard(TextRec &t) { t.BufPos = 0; }

void Bare() { BareLoop(kLines); }

// The writer's line as its body has it: flattened, the line's constant declared with auto.
__attribute__((noinline, flatten)) void WriterLoop() {
  static constexpr auto Line = ShortStr("Hello, world!");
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
    bare[r] = Seconds(Bare);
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
