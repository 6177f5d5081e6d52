// blockthreads: the bare limit of threadwriter.exe, a 256-byte WriteFile loop on each thread.
//
// RTL_THREADS (1 to 9, default 4) threads start together; thread I writes RTL_BENCH_LINES (default
// 1000000) lines' worth of the line's repetition, rounded down to whole 256-byte blocks, into
// I\Output.txt, then prints "thread I bytes B cpu T" as threadwriter.exe does (T: its own CPU time over
// its writes, GetThreadTimes, 100 ns units).
#include <windows.h>

#include "benchsupport.h"

namespace {

constexpr unsigned MaxThreads = 9;

struct Worker {
  HANDLE Thread;
  unsigned Blocks;
  unsigned long long Cpu;
};

Worker Workers[MaxThreads];
HANDLE Start;
char Block[256];

DWORD WINAPI Write(void *parameter) {
  Worker &self = *static_cast<Worker *>(parameter);
  char name[] = "0\\Output.txt";
  name[0] = static_cast<char>('0' + (&self - Workers));
  HANDLE file =
      CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    ExitProcess(5);
  WaitForSingleObject(Start, INFINITE);
  unsigned long long cpu = ThreadCpu();
  DWORD written = 256;
  for (unsigned n = self.Blocks; n != 0; --n)
    if (!WriteFile(file, Block, 256, &written, nullptr) || written != 256)
      ExitProcess(101);
  self.Cpu = ThreadCpu() - cpu;
  CloseHandle(file);
  return 0;
}

} // namespace

extern "C" [[noreturn]] void BlockThreadsEntry() {
  unsigned count = EnvNumber("RTL_THREADS", 4);
  unsigned blocks = EnvNumber("RTL_BENCH_LINES", 1000000) * 15 / 256;
  if (count < 1 || count > MaxThreads)
    ExitProcess(2);
  for (unsigned i = 0; i < 256; ++i)
    Block[i] = "Hello, world!\r\n"[i % 15];
  Start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  for (unsigned i = 0; i < count; ++i) {
    Workers[i].Blocks = blocks;
    Workers[i].Thread = CreateThread(nullptr, 0, Write, &Workers[i], 0, nullptr);
    if (Start == nullptr || Workers[i].Thread == nullptr)
      ExitProcess(1);
  }
  SetEvent(Start);
  for (unsigned i = 0; i < count; ++i)
    WaitForSingleObject(Workers[i].Thread, INFINITE);
  char text[64 * MaxThreads], *end = text;
  for (unsigned i = 0; i < count; ++i) {
    Append(end, "thread ");
    Append(end, i);
    Append(end, " bytes ");
    Append(end, blocks * 256ULL);
    Append(end, " cpu ");
    Append(end, Workers[i].Cpu);
    Append(end, "\r\n");
  }
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, static_cast<DWORD>(end - text), &written,
            nullptr);
  ExitProcess(0);
}
