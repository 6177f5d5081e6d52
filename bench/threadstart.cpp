// threadstart: the cost of starting and ending a thread through the runtime, against CreateThread.
//
// Four batches of RTL_BENCH_THREADS (default 100) threads, alternating: BeginThread,
// WaitForThreadTerminate and CloseThread of a thread that returns at once, then CreateThread,
// WaitForSingleObject and CloseHandle of the same. Prints "runtime threads N cpu C wall W" and
// "createthread threads N cpu C wall W", then "counter frequency F": the process's CPU time (user +
// kernel, the started threads' included, GetProcessTimes) in 100 ns units and the time passed in
// counts of the performance counter, F a second (no 64-bit division: on i386 it would be libgcc's,
// a routine without a frame), summed over the way's batches. A CreateThread thread of this program gets its per-thread block
// too; barethread.exe, a program without the runtime, gives the cost with none.
#include "benchsupport.h"
#include "rterror.h"
#include "startup.h"
#include "threadmanager.h"

using namespace rtl;

namespace {

constexpr uint32_t Batches = 4;

struct Cost {
  uint64_t Cpu; // 100 ns units
  uint64_t Wall; // counts of the performance counter
};

uint64_t Wall() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart);
}

DWORD WINAPI Nothing(void * /*parameter*/) { return 0; }

void ThroughRuntime(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    TThread thread;
    uint32_t exitCode = 0;
    if (BeginThread(Nothing, nullptr, 0, thread) != ThreadOk ||
        WaitForThreadTerminate(thread, WaitForever, exitCode) != ThreadOk ||
        CloseThread(thread) != ThreadOk)
      Halt(1);
  }
}

void ThroughCreateThread(uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
    if (thread == nullptr || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 ||
        !CloseHandle(thread))
      Halt(1);
  }
}

void Measure(void (*way)(uint32_t), uint32_t count, Cost &total) {
  uint64_t cpu = ProcessCpu(), wall = Wall();
  way(count);
  total.Cpu += ProcessCpu() - cpu;
  total.Wall += Wall() - wall;
}

void Report(const unsigned char *way, uint32_t threads, const Cost &cost) {
  static constexpr ShortStr Threads(" threads ");
  static constexpr ShortStr Cpu(" cpu ");
  static constexpr ShortStr WallTime(" wall ");
  TextRec &out = CurrentThread().StdOut;
  WriteString(0, out, way);
  WriteString(0, out, Threads.Ptr());
  WriteUnsigned(0, out, threads);
  WriteString(0, out, Cpu.Ptr());
  WriteUnsigned(0, out, static_cast<uint32_t>(cost.Cpu));
  WriteString(0, out, WallTime.Ptr());
  WriteUnsigned(0, out, static_cast<uint32_t>(cost.Wall));
  WriteLnEnd(out);
  IOCheck();
}

} // namespace

void ProgramMain() {
  static constexpr ShortStr Runtime("runtime");
  static constexpr ShortStr Create("createthread");
  InitializeUnits();
  uint32_t count = EnvNumber("RTL_BENCH_THREADS", 100);
  Cost runtime{}, create{};
  for (uint32_t batch = 0; batch < Batches; ++batch) {
    Measure(ThroughRuntime, count, runtime);
    Measure(ThroughCreateThread, count, create);
  }
  Report(Runtime.Ptr(), count * Batches, runtime);
  Report(Create.Ptr(), count * Batches, create);
  static constexpr ShortStr Frequency("counter frequency ");
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  WriteString(0, CurrentThread().StdOut, Frequency.Ptr());
  WriteUnsigned(0, CurrentThread().StdOut, static_cast<uint32_t>(frequency.QuadPart));
  WriteLnEnd(CurrentThread().StdOut);
  IOCheck();
  do_exit();
}
