// barethread: the cost of starting and ending a thread in a program without the runtime.
//
// Four batches of RTL_BENCH_THREADS (default 100) threads: CreateThread, WaitForSingleObject and
// CloseHandle of a thread that returns at once. Prints "bare threads N cpu C wall W" as
// threadstart.exe prints its lines.
#include <windows.h>

#include "benchsupport.h"

namespace {

constexpr unsigned Batches = 4;

unsigned long long Wall() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<unsigned long long>(now.QuadPart) * 10000000 /
         static_cast<unsigned long long>(frequency.QuadPart);
}

DWORD WINAPI Nothing(void * /*parameter*/) { return 0; }

} // namespace

extern "C" [[noreturn]] void BareThreadEntry() {
  unsigned count = EnvNumber("RTL_BENCH_THREADS", 100);
  unsigned long long cpu = 0, wall = 0;
  for (unsigned batch = 0; batch < Batches; ++batch) {
    unsigned long long cpu0 = ProcessCpu(), wall0 = Wall();
    for (unsigned i = 0; i < count; ++i) {
      HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
      if (thread == nullptr || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 ||
          !CloseHandle(thread))
        ExitProcess(1);
    }
    cpu += ProcessCpu() - cpu0;
    wall += Wall() - wall0;
  }
  char line[96], *end = line;
  Append(end, "bare threads ");
  Append(end, static_cast<unsigned long long>(count) * Batches);
  Append(end, " cpu ");
  Append(end, cpu);
  Append(end, " wall ");
  Append(end, wall);
  Append(end, "\r\n");
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(end - line), &written,
            nullptr);
  ExitProcess(0);
}
