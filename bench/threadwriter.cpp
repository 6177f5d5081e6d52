// threadwriter: the writer's loop on several threads at once, each thread on its own file.
//
// RTL_THREADS (1 to 9, default 4) threads create their files, then start writing together: thread
// I writes "Hello, world!" lines into the file I\Output.txt (the folder must exist) through its own
// Output, each line with the writer's two checks. With RTL_BENCH_LINES=N each thread writes N
// lines, then the program prints a line per thread, "thread I bytes B cpu T" (T: the thread's own
// CPU time over its lines, user + kernel, in 100 ns units, read by the thread itself with
// GetThreadTimes) and ends with 0; without it the threads write until an error ends the program (a
// full disk: 101) or it is killed.
#include "benchsupport.h"
#include "rterror.h"
#include "startup.h"
#include "textrec.h"
#include "threadmanager.h"

using namespace rtl;

namespace {

constexpr uint32_t MaxThreads = 9; // one digit of a folder name each

struct Worker {
  TThread Thread;
  uint32_t Lines; // 0: without end
  uint64_t Cpu; // 100 ns units
};

Worker Workers[MaxThreads];
volatile LONG Ready; // the threads that have created their files
TEvent Start; // set once every thread has created its file: they begin at the same moment

// The writer's line: the calling thread's Output, a check after each of its two parts.
__attribute__((always_inline)) inline void WriteLine() {
  static constexpr auto Line = ShortStr("Hello, world!");
  TextRec &t = GetOutput();
  WriteString(0, t, Line.Ptr());
  IOCheck();
  WriteLnEnd(t);
  IOCheck();
}

__attribute__((flatten)) DWORD WINAPI Write(void *parameter) {
  Worker &self = *static_cast<Worker *>(parameter);
  unsigned char name[] = "\x0c"
                         "0\\Output.txt";
  name[1] = static_cast<unsigned char>('0' + (&self - Workers));
  Assign(CurrentThread().Output, name);
  Rewrite(CurrentThread().Output);
  IOCheck();
  InterlockedIncrement(&Ready);
  if (EventWaitFor(Start, WaitForever) != ThreadOk)
    Halt(1);
  if (self.Lines == 0)
    for (;;)
      WriteLine();
  uint64_t cpu = ThreadCpu();
  for (uint32_t n = self.Lines; n != 0; --n)
    WriteLine();
  self.Cpu = ThreadCpu() - cpu;
  return 0; // the thread's end flushes Output
}

void Check(ThreadStatus status) {
  if (status != ThreadOk)
    Halt(static_cast<int32_t>(status));
}

void Report(uint32_t index, const Worker &worker) {
  static constexpr ShortStr Thread("thread ");
  static constexpr ShortStr Bytes(" bytes ");
  static constexpr ShortStr Cpu(" cpu ");
  TextRec &out = CurrentThread().StdOut;
  WriteString(0, out, Thread.Ptr());
  WriteUnsigned(0, out, index);
  WriteString(0, out, Bytes.Ptr());
  WriteUnsigned(0, out, worker.Lines * 15);
  WriteString(0, out, Cpu.Ptr());
  WriteUnsigned(0, out, static_cast<uint32_t>(worker.Cpu));
  WriteLnEnd(out);
  IOCheck();
}

} // namespace

void ProgramMain() {
  InitializeUnits();
  uint32_t count = EnvNumber("RTL_THREADS", 4);
  uint32_t lines = EnvNumber("RTL_BENCH_LINES", 0);
  if (count < 1 || count > MaxThreads)
    Halt(2);
  Check(EventCreate(Start, true, false));
  for (uint32_t i = 0; i < count; ++i) {
    Workers[i].Lines = lines;
    Check(BeginThread(Write, &Workers[i], 0, Workers[i].Thread));
  }
  while (Ready < static_cast<LONG>(count))
    Sleep(1);
  Check(EventSet(Start));
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t exitCode = 0;
    Check(WaitForThreadTerminate(Workers[i].Thread, WaitForever, exitCode));
    Check(CloseThread(Workers[i].Thread));
  }
  for (uint32_t i = 0; i < count; ++i)
    Report(i, Workers[i]);
  do_exit();
}
