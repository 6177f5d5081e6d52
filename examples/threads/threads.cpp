// threads: four threads each write their own file and add to one counter under a critical section.
#include "rterror.h"
#include "startup.h"
#include "threadmanager.h"

namespace {

constexpr uint32_t ThreadCount = 4;
constexpr uint32_t LinesPerThread = 1000; // thread N writes N times as many lines
constexpr uint32_t AddsPerLine = 100;

rtl::TRTLCriticalSection CounterLock;
uint32_t Counter; // guarded by CounterLock
rtl::TEvent Go; // set once every thread has started: they count at the same time

void AddToCounter(uint32_t times) {
  for (uint32_t i = 0; i < times; ++i) {
    rtl::EnterCriticalSection(CounterLock);
    ++Counter;
    rtl::LeaveCriticalSection(CounterLock);
  }
}

// Thread N (1 to ThreadCount) writes the numbers 1 to N * LinesPerThread into ThreadN.txt, one a
// line, through its own Output: each thread has its own standard channels and I/O status.
DWORD WINAPI Worker(void *parameter) {
  uint32_t number = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
  unsigned char name[] = "\x0bThread0.txt";
  name[7] = static_cast<unsigned char>('0' + number);
  rtl::TextRec &output = rtl::CurrentThread().Output;
  rtl::Assign(output, name);
  rtl::Rewrite(output);
  rtl::IOCheck();
  if (rtl::EventWaitFor(Go, rtl::WaitForever) != rtl::ThreadOk)
    return 1;
  for (uint32_t line = 1; line <= number * LinesPerThread; ++line) {
    rtl::WriteUnsigned(0, output, line);
    rtl::WriteLnEnd(output);
    rtl::IOCheck();
    AddToCounter(AddsPerLine);
  }
  rtl::Close(output);
  rtl::IOCheck();
  return 0;
}

// A failed call of the thread manager ends the program with its OS error code.
void Check(rtl::ThreadStatus status) {
  if (status != rtl::ThreadOk)
    rtl::Halt(static_cast<int32_t>(status));
}

void WriteCounter() {
  static constexpr rtl::ShortStr Label("counter ");
  rtl::TextRec &out = rtl::CurrentThread().StdOut;
  rtl::WriteString(0, out, Label.Ptr());
  rtl::WriteUnsigned(0, out, Counter);
  rtl::WriteLnEnd(out);
  rtl::IOCheck();
}

} // namespace

void ProgramMain() {
  rtl::InitializeUnits();
  Check(rtl::InitCriticalSection(CounterLock));
  Check(rtl::EventCreate(Go, true, false));
  rtl::TThread threads[ThreadCount];
  for (uint32_t i = 0; i < ThreadCount; ++i)
    Check(rtl::BeginThread(Worker, reinterpret_cast<void *>(uintptr_t{i + 1}), 0, threads[i]));
  Check(rtl::EventSet(Go));
  for (rtl::TThread &thread : threads) {
    uint32_t exitCode = 0;
    Check(rtl::WaitForThreadTerminate(thread, rtl::WaitForever, exitCode));
    Check(rtl::CloseThread(thread));
    if (exitCode != 0)
      rtl::Halt(static_cast<int32_t>(exitCode));
  }
  rtl::DoneCriticalSection(CounterLock);
  Check(rtl::EventClose(Go));
  WriteCounter();
  rtl::do_exit();
}
