// A program on the runtime whose body runs one case with several threads, named by its argument.
#include <windows.h>

#include "caseprogram.h"
#include "fpuexcept.h"
#include "rterror.h"
#include "startup.h"
#include "textrec.h"
#include "threadmanager.h"
#include "threadvars.h"

using namespace rtl;
using namespace rtltest;

namespace {

constexpr int MaxThreads = 8;

// --- starting and meeting -----------------------------------------------------------------------

// Thread i starts by BeginThread when i is even, by a bare CreateThread when it is odd.
TThread Start(int i, ThreadFunction routine, void *parameter, uint32_t stackSize = 0) {
  TThread t = {0, 0};
  if (i % 2 == 0) {
    if (BeginThread(routine, parameter, stackSize, t) != ThreadOk)
      Halt(90);
  } else {
    DWORD id;
    t.Handle = reinterpret_cast<uintptr_t>(CreateThread(nullptr, 0, routine, parameter, 0, &id));
    t.ThreadId = id;
    if (!t.Handle)
      Halt(91);
  }
  return t;
}

// Waits for the thread's end and gives its exit code (99 where the wait fails).
uint32_t Join(TThread &t) {
  uint32_t code = 99;
  if (WaitForThreadTerminate(t, WaitForever, code) != ThreadOk)
    code = 99;
  CloseThread(t);
  return code;
}

// The barrier of the races: each thread counts itself in and goes on once all have.
volatile LONG g_arrived;
int g_threadCount;
void Meet() {
  InterlockedIncrement(&g_arrived);
  while (g_arrived < g_threadCount)
    YieldProcessor();
}

uintptr_t Index(void *parameter) { return reinterpret_cast<uintptr_t>(parameter); }
void *AsParameter(int i) { return reinterpret_cast<void *>(static_cast<uintptr_t>(i)); }

// --- the raising places of the races, one routine per thread -------------------------------------

// The run-time error of thread I, 150 + I, raised at the IOCheck in RaiseError<I>.
template <int I> __attribute__((noinline)) void RaiseError() {
  InOutRes() = 150 + I;
  IOCheck();
}

// The null pointer and the zero as variables, so that the compiler cannot see them.
int *volatile g_null = nullptr;
template <int I> __attribute__((noinline)) void NullWrite() { *g_null = I; }

volatile int g_zero = 0;
volatile int g_sinkAfterCall;
volatile int g_quotient;
volatile int g_dividend = 100;
template <int I> __attribute__((noinline)) void DivideByZero() { g_quotient = g_dividend / g_zero; }

enum class Race { Errors, NullWrites, Divisions };
Race g_race;

// The races' thread routine I: meets the others, then raises in its own routine.
template <int I> DWORD WINAPI Racer(void *) {
  Meet();
  if (g_race == Race::Errors)
    RaiseError<I>();
  else if (g_race == Race::NullWrites)
    NullWrite<I>();
  else
    DivideByZero<I>();
  return 0;
}

const ThreadFunction Racers[MaxThreads] = {Racer<0>, Racer<1>, Racer<2>, Racer<3>,
                                           Racer<4>, Racer<5>, Racer<6>, Racer<7>};

int g_exitProcedureRuns;
void CountingExitProc() {
  ++g_exitProcedureRuns;
  SayNumber(ShortStr("exit procedure run ").Ptr(), static_cast<uint32_t>(g_exitProcedureRuns));
}

// N threads meet and raise at once; the main thread waits, and only ExitProcess ends it.
void RunRace(Race race, int n) {
  g_race = race;
  g_threadCount = n;
  ExitProc = CountingExitProc;
  TThread threads[MaxThreads];
  for (int i = 0; i < n; ++i)
    threads[i] = Start(i, Racers[i], nullptr);
  for (int i = 0; i < n; ++i)
    Join(threads[i]);
  Halt(97); // no thread's error ended the process
}

// --- a fault while another thread is on the exit path ---------------------------------------------

TEvent g_inExit; // set by the thread on the exit path, at the moment chosen
TEvent g_faulted; // the other thread is about to fault
bool g_afterRemoval;

// Lets the faulting thread go and gives its fault time to arrive.
void LetTheOtherFault() {
  EventSet(g_inExit);
  EventWaitFor(g_faulted, 5000);
  Sleep(50);
}

void ExitProcedureThatWaits() {
  if (!g_afterRemoval)
    LetTheOtherFault();
}

// Called by System_exit after the exception handlers are removed.
void ExitHookThatWaits() {
  if (g_afterRemoval)
    LetTheOtherFault();
}

DWORD WINAPI ErrorThenExit(void *) {
  RaiseError<0>();
  return 0;
}

DWORD WINAPI FaultWhileExiting(void *) {
  EventWaitFor(g_inExit, WaitForever);
  EventSet(g_faulted);
  NullWrite<1>();
  return 0;
}

void RunFaultDuringExit(bool afterRemoval) {
  g_afterRemoval = afterRemoval;
  if (EventCreate(g_inExit, true, false) != ThreadOk || EventCreate(g_faulted, true, false))
    Halt(92);
  ExitProc = ExitProcedureThatWaits;
  EntryInformation.ExitHook = ExitHookThatWaits;
  TThread faulting = Start(1, FaultWhileExiting, nullptr);
  TThread raising = Start(0, ErrorThenExit, nullptr);
  Join(raising);
  Join(faulting);
  Halt(97);
}

// --- files, one a thread, and the status of each thread --------------------------------------------

// Thread i writes 1000 + 333 i lines "line K" into file<i>.txt through its own Output, checking
// every write, and neither closes nor flushes it: its end does.
void WriteLines(int i) {
  unsigned char name[] = "\x09"
                         "file0.txt";
  name[5] = static_cast<unsigned char>('0' + i);
  TextRec &out = CurrentThread().Output;
  Assign(out, name);
  Rewrite(out);
  IOCheck();
  for (uint32_t k = 0; k < 1000 + 333 * static_cast<uint32_t>(i); ++k) {
    WriteString(0, out, ShortStr("line ").Ptr());
    IOCheck();
    WriteUnsigned(0, out, k);
    IOCheck();
    WriteLnEnd(out);
    IOCheck();
  }
}

uint16_t g_status[MaxThreads];
int32_t g_errno[MaxThreads];

void NoteStatus(int i) {
  g_status[i] = InOutRes();
  g_errno[i] = Errno();
}

DWORD WINAPI FileWriter(void *parameter) {
  int i = static_cast<int>(Index(parameter));
  WriteLines(i);
  NoteStatus(i);
  return 100 + i;
}

// Says each thread's exit code, status and Errno, then the main thread's.
void SayStatuses(const uint32_t *codes, int n) {
  for (int i = 0; i < n; ++i) {
    WriteUnsigned(0, Out(), static_cast<uint32_t>(i));
    WriteString(0, Out(), ShortStr(": exit ").Ptr());
    WriteUnsigned(0, Out(), codes[i]);
    WriteString(0, Out(), ShortStr(" status ").Ptr());
    WriteUnsigned(0, Out(), g_status[i]);
    WriteString(0, Out(), ShortStr(" errno ").Ptr());
    WriteUnsigned(0, Out(), static_cast<uint32_t>(g_errno[i]));
    WriteLnEnd(Out());
  }
  SayNumber(ShortStr("main status ").Ptr(), InOutRes());
  SayNumber(ShortStr("main errno ").Ptr(), static_cast<uint32_t>(Errno()));
}

void RunFiles() {
  TThread threads[MaxThreads];
  uint32_t codes[MaxThreads];
  for (int i = 0; i < MaxThreads; ++i)
    threads[i] = Start(i, FileWriter, AsParameter(i));
  for (int i = 0; i < MaxThreads; ++i)
    codes[i] = Join(threads[i]);
  SayStatuses(codes, MaxThreads);
}

// Thread 0 fails to Rewrite "adir" (a directory) and checks nothing; the others write their files
// after that failure. Thread 0's lines to StdOut, written with its status set, show nothing; its
// IOCheck, once the others are done, ends the program with 5.
TEvent g_failed, g_othersDone;

DWORD WINAPI FailsAndChecksLate(void *) {
  TextRec &out = CurrentThread().Output;
  Assign(out, ShortStr("adir").Ptr());
  Rewrite(out);
  NoteStatus(0);
  EventSet(g_failed);
  Say(ShortStr("thread 0 writes with its status set").Ptr());
  EventWaitFor(g_othersDone, WaitForever);
  IOCheck();
  return 0;
}

DWORD WINAPI WritesAfterTheFailure(void *parameter) {
  int i = static_cast<int>(Index(parameter));
  EventWaitFor(g_failed, WaitForever);
  WriteLines(i);
  Say(ShortStr("a line to StdOut").Ptr());
  IOCheck();
  NoteStatus(i);
  return 100 + i;
}

void RunIsolation() {
  if (EventCreate(g_failed, true, false) != ThreadOk ||
      EventCreate(g_othersDone, true, false) != ThreadOk)
    Halt(92);
  TThread threads[MaxThreads];
  uint32_t codes[MaxThreads] = {};
  threads[0] = Start(0, FailsAndChecksLate, nullptr);
  for (int i = 1; i < MaxThreads; ++i)
    threads[i] = Start(i, WritesAfterTheFailure, AsParameter(i));
  for (int i = 1; i < MaxThreads; ++i)
    codes[i] = Join(threads[i]);
  SayStatuses(codes, MaxThreads);
  Flush(Out());
  EventSet(g_othersDone);
  Join(threads[0]);
  Halt(97);
}

// --- an error on another thread while the main thread writes -----------------------------------------

volatile uint32_t g_mainLines;

DWORD WINAPI RaisesWhileMainWrites(void *) {
  while (g_mainLines < 5000)
    Sleep(1);
  RaiseError<1>();
  return 0;
}

void RunErrorWhileMainWrites() {
  TextRec &out = CurrentThread().Output;
  Assign(out, ShortStr("main.txt").Ptr());
  Rewrite(out);
  IOCheck();
  Start(0, RaisesWhileMainWrites, nullptr);
  for (;;) {
    WriteString(0, out, ShortStr("Hello, world!").Ptr());
    IOCheck();
    WriteLnEnd(out);
    IOCheck();
    g_mainLines = g_mainLines + 1;
  }
}

// --- one thread, as a new user's program would have it -----------------------------------------------

DWORD WINAPI WritesALine(void *) {
  Say(ShortStr("a line from a thread").Ptr());
  IOCheck();
  return 0;
}

__attribute__((noinline)) void RewriteDirectory() {
  TextRec &out = CurrentThread().Output;
  Assign(out, ShortStr("adir").Ptr());
  Rewrite(out);
  IOCheck();
}

DWORD WINAPI RewritesADirectory(void *) {
  RewriteDirectory();
  return 0;
}

// A thread starts with the OS's floating-point state, every exception masked; after SysInitFPU it has
// the main thread's, and a division by zero faults (x87 on i386, SSE on x86-64).
volatile double g_one = 1.0, g_fzero = 0.0, g_fquotient;
__attribute__((noinline)) void FloatDivide() { g_fquotient = g_one / g_fzero; }

DWORD WINAPI DividesFloats(void *) {
  SysInitFPU();
  FloatDivide();
  return 0;
}

DWORD WINAPI WritesToNull(void *) {
  NullWrite<2>();
  return 0;
}

// The thread runs to its end (or the process's) while the main thread waits.
void RunOne(ThreadFunction routine) {
  DWORD id;
  HANDLE h = CreateThread(nullptr, 0, routine, nullptr, 0, &id);
  if (!h)
    Halt(91);
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}

// --- a stack overflow on a thread with a small stack -----------------------------------------------

// Recurses until the stack is gone (the depth never reaches its bound).
volatile uint32_t g_bound = 0xFFFFFFFF;
__attribute__((noinline)) void Recurse(uint32_t depth) {
  volatile unsigned char room[512];
  room[0] = static_cast<unsigned char>(depth);
  if (depth < g_bound)
    Recurse(depth + 1);
  room[1] = room[0];
}

DWORD WINAPI OverflowsItsStack(void *) {
  Recurse(0);
  return 0;
}

void RunStackOverflow() {
  TThread t;
  if (BeginThread(OverflowsItsStack, nullptr, 64 * 1024, t) != ThreadOk)
    Halt(90);
  Join(t);
  Halt(97);
}

// --- critical sections ------------------------------------------------------------------------------

TRTLCriticalSection g_section;
volatile uint32_t g_counter;

DWORD WINAPI CountsAMillion(void *) {
  for (int k = 0; k < 1000000; ++k) {
    EnterCriticalSection(g_section);
    g_counter = g_counter + 1;
    LeaveCriticalSection(g_section);
  }
  return 0;
}

void RunCounter() {
  if (InitCriticalSection(g_section) != ThreadOk)
    Halt(92);
  TThread threads[MaxThreads];
  for (int i = 0; i < MaxThreads; ++i)
    threads[i] = Start(i, CountsAMillion, nullptr);
  for (int i = 0; i < MaxThreads; ++i)
    Join(threads[i]);
  DoneCriticalSection(g_section);
  SayNumber(ShortStr("counter ").Ptr(), g_counter);
}

TEvent g_held, g_release;

DWORD WINAPI HoldsTheSection(void *) {
  EnterCriticalSection(g_section);
  EventSet(g_held);
  EventWaitFor(g_release, WaitForever);
  LeaveCriticalSection(g_section);
  return 0;
}

void RunTryEnter() {
  if (InitCriticalSection(g_section) != ThreadOk || EventCreate(g_held, true, false) ||
      EventCreate(g_release, true, false))
    Halt(92);
  TThread holder = Start(0, HoldsTheSection, nullptr);
  EventWaitFor(g_held, WaitForever);
  SayNumber(ShortStr("try-enter while held ").Ptr(), TryEnterCriticalSection(g_section));
  EventSet(g_release);
  Join(holder);
  bool entered = TryEnterCriticalSection(g_section);
  SayNumber(ShortStr("try-enter when free ").Ptr(), entered);
  SayNumber(ShortStr("try-enter again inside ").Ptr(), TryEnterCriticalSection(g_section));
  LeaveCriticalSection(g_section);
  LeaveCriticalSection(g_section);
  DoneCriticalSection(g_section);
}

// --- events -------------------------------------------------------------------------------------------

TEvent g_event;
volatile LONG g_released, g_timedOut;

DWORD WINAPI WaitsForTheEvent(void *) {
  ThreadStatus status = EventWaitFor(g_event, 5000);
  InterlockedIncrement(status == ThreadOk ? &g_released : &g_timedOut);
  return status;
}

void SayStatus(const unsigned char *label, ThreadStatus status) { SayNumber(label, status); }

void RunEvents() {
  // A wait that times out says so; a reset event waits again.
  if (EventCreate(g_event, true, false) != ThreadOk)
    Halt(92);
  SayStatus(ShortStr("unset wait ").Ptr(), EventWaitFor(g_event, 20));
  SayStatus(ShortStr("set ").Ptr(), EventSet(g_event));
  SayStatus(ShortStr("set wait ").Ptr(), EventWaitFor(g_event, 20));
  SayStatus(ShortStr("manual stays set ").Ptr(), EventWaitFor(g_event, 20));
  SayStatus(ShortStr("reset ").Ptr(), EventReset(g_event));
  SayStatus(ShortStr("reset wait ").Ptr(), EventWaitFor(g_event, 20));
  // A set releases a waiting thread.
  TThread waiter = Start(0, WaitsForTheEvent, nullptr);
  Sleep(50);
  EventSet(g_event);
  SayStatus(ShortStr("released waiter ").Ptr(), Join(waiter));
  SayStatus(ShortStr("close ").Ptr(), EventClose(g_event));
  // An automatic-reset event releases one waiter a set.
  g_released = 0;
  if (EventCreate(g_event, false, false) != ThreadOk)
    Halt(92);
  TThread a = Start(0, WaitsForTheEvent, nullptr), b = Start(1, WaitsForTheEvent, nullptr);
  Sleep(100);
  EventSet(g_event);
  Sleep(200);
  SayNumber(ShortStr("released after one set ").Ptr(), static_cast<uint32_t>(g_released));
  EventSet(g_event);
  Join(a);
  Join(b);
  SayNumber(ShortStr("released after two sets ").Ptr(), static_cast<uint32_t>(g_released));
  SayNumber(ShortStr("timed out ").Ptr(), static_cast<uint32_t>(g_timedOut));
  EventClose(g_event);
  // A failing OS call gives its error: a handle that is none.
  TEvent none = {0};
  SayStatus(ShortStr("set no event ").Ptr(), EventSet(none));
  TThread nothread = {0, 0};
  uint32_t code;
  SayStatus(ShortStr("wait for no thread ").Ptr(), WaitForThreadTerminate(nothread, 0, code));
}

// EndThread ends the thread with its code, its channels flushed.
DWORD WINAPI EndsItself(void *) {
  WriteString(0, Out(), ShortStr("ended by EndThread").Ptr());
  WriteLnEnd(Out());
  EndThread(42);
}

void RunEndThread() {
  TThread t = Start(0, EndsItself, nullptr);
  SayNumber(ShortStr("exit code ").Ptr(), Join(t));
}

// --- the last thread of the process --------------------------------------------------------------

// The main thread writes a line and ends by EndThread(5) (or a bare ExitThread(5)); the other thread
// waits until it has ended, writes its line (on a pipe or file: buffered) and ends with 11, as the
// process's last thread.
HANDLE g_mainThread;

enum class LastEnd { Return, EndThread };
LastEnd g_lastEnd;

DWORD WINAPI EndsLast(void *) {
  WaitForSingleObject(g_mainThread, INFINITE);
  Say(ShortStr("the last thread's line").Ptr());
  if (g_lastEnd == LastEnd::EndThread)
    EndThread(11);
  return 11;
}

[[noreturn]] void RunLastThread(int how, bool bareExit) {
  g_mainThread = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
  if (!g_mainThread)
    Halt(92);
  g_lastEnd = how == 2 ? LastEnd::EndThread : LastEnd::Return;
  TThread t = Start(how == 1 ? 1 : 0, EndsLast, nullptr);
  CloseThread(t);
  Say(ShortStr("the main thread's line").Ptr());
  if (bareExit) {
    SysFlushStdio();
    ExitThread(5);
  }
  EndThread(5);
}

[[noreturn]] void RunMainAlone() {
  Say(ShortStr("the main thread's line").Ptr());
  EndThread(5);
}

// --- a fault with an I/O status left unchecked ------------------------------------------------------

TextRec g_neverOpened; // closed: a write to it sets status 103

__attribute__((noinline)) void WriteUnopened() {
  WriteString(0, g_neverOpened, ShortStr("x").Ptr());
}

DWORD WINAPI LeavesStatusThenWritesToNull(void *) {
  WriteUnopened();
  NullWrite<3>();
  return 0;
}

DWORD WINAPI LeavesStatusThenDivides(void *) {
  WriteUnopened();
  DivideByZero<4>();
  return 0;
}

// --- a call through a null routine pointer ---------------------------------------------------------

void (*volatile g_nullRoutine)() = nullptr;

__attribute__((noinline)) void CallNull() {
  g_nullRoutine();
  g_sinkAfterCall = 1; // the call is no tail call
}

DWORD WINAPI CallsNull(void *) {
  CallNull();
  return 0;
}

// BeginThread refuses a null routine: its status and the record it leaves.
void RunBeginNull() {
  TThread t = {1, 1};
  SayNumber(ShortStr("status ").Ptr(), BeginThread(nullptr, nullptr, 0, t));
  SayNumber(ShortStr("handle ").Ptr(), static_cast<uint32_t>(t.Handle));
}

// --- the processor state of a new thread -----------------------------------------------------------

uint16_t ControlWord() {
  uint16_t cw;
  asm volatile("fnstcw %0" : "=m"(cw));
  return cw & 0x1F3F; // reserved bit 6 reads as 1
}

uint32_t Mxcsr() {
  uint32_t value;
  asm volatile("stmxcsr %0" : "=m"(value));
  return value & ~0x3Fu; // without the flags raised so far
}

void SayHex(const unsigned char *label, uint32_t value) {
  ShortString hex;
  HexStr(value, hex);
  WriteString(0, Out(), label);
  WriteString(0, Out(), hex);
  WriteLnEnd(Out());
}

DWORD WINAPI SaysItsFpuState(void *) {
  SayHex(ShortStr("cw ").Ptr(), ControlWord());
  SayHex(ShortStr("mxcsr ").Ptr(), Mxcsr());
  return 0;
}

// The state of a thread started each way, one after the other.
void RunFpuState() {
  for (int i = 0; i < 2; ++i) {
    TThread t = Start(i, SaysItsFpuState, nullptr);
    Join(t);
  }
}

volatile double g_big = 1e308, g_ten = 1e10, g_fresult;
// On i386 the x87 product fits its 64-bit significand's range; the store to a double overflows, and
// the wait after it raises the fault in this routine.
__attribute__((noinline)) void FloatOverflow() {
  g_fresult = g_big * g_ten;
#ifndef __x86_64__
  asm volatile("fwait");
#endif
}
__attribute__((noinline)) void FloatInvalid() { g_fresult = g_fzero / g_fzero; }

DWORD WINAPI DividesFloatsUnprepared(void *) {
  FloatDivide();
  return 0;
}
DWORD WINAPI OverflowsFloats(void *) {
  FloatOverflow();
  return 0;
}
DWORD WINAPI MakesAnInvalidFloat(void *) {
  FloatInvalid();
  return 0;
}

// The thread's routine runs to its end (or the process's) while the main thread waits; i as Start.
void RunOneStarted(int i, ThreadFunction routine) {
  TThread t = Start(i, routine, nullptr);
  Join(t);
}

// --- the stack a thread reserves --------------------------------------------------------------------

// The calling thread's reserved stack in KiB: from the base of its stack (thread environment block)
// down to the start of its reservation.
uint32_t ReservedKiB() {
  uintptr_t base, bottom;
#ifdef __x86_64__
  asm("movq %%gs:0x08, %0\n\tmovq %%gs:0x1478, %1" : "=r"(base), "=r"(bottom));
#else
  asm("movl %%fs:0x04, %0\n\tmovl %%fs:0xE0C, %1" : "=r"(base), "=r"(bottom));
#endif
  return static_cast<uint32_t>((base - bottom) / 1024);
}

DWORD WINAPI SaysItsStack(void *) { return ReservedKiB(); }

void RunStackReserve() {
  SayNumber(ShortStr("main ").Ptr(), ReservedKiB());
  for (int i = 0; i < 2; ++i) {
    TThread t = Start(i, SaysItsStack, nullptr);
    SayNumber(ShortStr("thread ").Ptr(), Join(t));
  }
}

} // namespace

void ProgramMain() {
  InitializeUnits();
  if (Is("line"))
    RunOne(WritesALine);
  else if (Is("rewritedir"))
    RunOne(RewritesADirectory);
  else if (Is("nullwrite"))
    RunOne(WritesToNull);
  else if (Is("floatdivide"))
    RunOne(DividesFloats);
  else if (Is("files"))
    RunFiles();
  else if (Is("isolation"))
    RunIsolation();
  else if (Is("mainwrites"))
    RunErrorWhileMainWrites();
  else if (Is("errors2") || Is("errors8"))
    RunRace(Race::Errors, Is("errors2") ? 2 : 8);
  else if (Is("nullwrites2") || Is("nullwrites8"))
    RunRace(Race::NullWrites, Is("nullwrites2") ? 2 : 8);
  else if (Is("divisions2") || Is("divisions8"))
    RunRace(Race::Divisions, Is("divisions2") ? 2 : 8);
  else if (Is("faultinexit"))
    RunFaultDuringExit(false);
  else if (Is("faultafterremoval"))
    RunFaultDuringExit(true);
  else if (Is("stackoverflow"))
    RunStackOverflow();
  else if (Is("counter"))
    RunCounter();
  else if (Is("tryenter"))
    RunTryEnter();
  else if (Is("events"))
    RunEvents();
  else if (Is("endthread"))
    RunEndThread();
  else if (Is("last-begin") || Is("last-create") || Is("last-endthread"))
    RunLastThread(Is("last-begin") ? 0 : Is("last-create") ? 1 : 2, false);
  else if (Is("exit-last-begin") || Is("exit-last-endthread"))
    RunLastThread(Is("exit-last-begin") ? 0 : 2, true);
  else if (Is("mainalone"))
    RunMainAlone();
  else if (Is("unchecked-main")) {
    WriteUnopened();
    NullWrite<3>();
  } else if (Is("unchecked-thread"))
    RunOne(LeavesStatusThenDivides);
  else if (Is("unchecked-nullwrite"))
    RunOne(LeavesStatusThenWritesToNull);
  else if (Is("nullcall-main"))
    CallNull();
  else if (Is("nullcall-thread"))
    RunOne(CallsNull);
  else if (Is("beginnull"))
    RunBeginNull();
  else if (Is("fpustate"))
    RunFpuState();
  else if (Is("float-divide"))
    RunOneStarted(0, DividesFloatsUnprepared);
  else if (Is("float-overflow"))
    RunOneStarted(0, OverflowsFloats);
  else if (Is("float-invalid"))
    RunOneStarted(0, MakesAnInvalidFloat);
  else if (Is("float-bare"))
    RunOneStarted(1, DividesFloatsUnprepared);
  else if (Is("stackreserve"))
    RunStackReserve();
  else
    Halt(98);
  do_exit();
}
