// Benchmark context: the C runtime's fputs of the writer's line into a null sink, in ns per line.
#include <windows.h>

#include <algorithm>
#include <cstdio>

int main() {
  constexpr int kLines = 2000000, kRounds = 9;
  FILE *sink = std::fopen("NUL", "wb");
  if (!sink)
    return 1;
  double seconds[kRounds];
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  for (double &s : seconds) {
    QueryPerformanceCounter(&a);
    for (int i = 0; i < kLines; ++i)
      std::fputs("Hello, world!\r\n", sink);
    QueryPerformanceCounter(&b);
    s = double(b.QuadPart - a.QuadPart) / double(f.QuadPart);
  }
  std::sort(seconds, seconds + kRounds);
  std::printf("C runtime fputs ns/line %.3f\n", seconds[kRounds / 2] / kLines * 1e9);
  return 0;
}
