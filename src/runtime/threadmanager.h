// The thread manager: starting, waiting for and ending threads, critical sections and events.
#pragma once

#include <stdint.h>
#include <windows.h>

namespace rtl {

// Every call that asks the OS for something gives back a status: 0 when it succeeded, else the
// Windows error code of the failed call (GetLastError), or WaitTimedOut for a wait that timed out.
using ThreadStatus = uint32_t;
constexpr ThreadStatus ThreadOk = 0;
constexpr ThreadStatus WaitTimedOut = WAIT_TIMEOUT; // 258: the time given to a wait has passed
constexpr uint32_t WaitForever = INFINITE; // a timeout that never passes

// A thread's routine: the OS's own form, so that CreateThread can start it too. Its result is the
// thread's exit code.
using ThreadFunction = DWORD(WINAPI *)(void *parameter);

// A started thread: what its starter keeps to wait for it and to release it.
struct TThread {
  uintptr_t Handle; // the thread's handle, 0 when none
  uint32_t ThreadId; // the OS's id of the thread
};

// Starts a thread running function(parameter); its per-thread block is ready before the routine's
// first statement, and its processor state is the main thread's after start-up (Default8087CW,
// MXCSR). stackSize is the stack's reserved size in bytes, 0 for the program's default. Returns once
// the thread has begun; a null function is refused (ERROR_INVALID_PARAMETER, 87, no thread).
ThreadStatus BeginThread(ThreadFunction function, void *parameter, uint32_t stackSize,
                         TThread &thread);
// Waits at most timeoutMs milliseconds (WaitForever: no limit) for the thread to end; once it has,
// exitCode is its exit code. WaitTimedOut when it is still running.
ThreadStatus WaitForThreadTerminate(const TThread &thread, uint32_t timeoutMs, uint32_t &exitCode);
// Releases the thread's handle (the thread itself runs on); the record's Handle becomes 0.
ThreadStatus CloseThread(TThread &thread);
// Ends the calling thread with the exit code, as its routine's return would: its standard output
// channels are flushed first. Where the main thread ends so, the process ends with its last thread,
// with that thread's exit code, every thread's channels flushed at its end.
[[noreturn]] void EndThread(uint32_t exitCode);

// A critical section on kernel32's own object: one thread at a time inside it, re-entry by the
// thread inside allowed (each Enter matched by a Leave). Not to be copied or moved once initialised.
struct TRTLCriticalSection {
  CRITICAL_SECTION Section;
};

// Makes the critical section ready for use, no thread inside.
ThreadStatus InitCriticalSection(TRTLCriticalSection &cs);
// Waits until no other thread is inside, then enters.
void EnterCriticalSection(TRTLCriticalSection &cs);
// Enters when no other thread is inside, at once; false (and not entered) otherwise.
bool TryEnterCriticalSection(TRTLCriticalSection &cs);
// Leaves once; the thread must be inside.
void LeaveCriticalSection(TRTLCriticalSection &cs);
// Releases the critical section's OS resources; no thread may be inside or waiting.
void DoneCriticalSection(TRTLCriticalSection &cs);

// An event on kernel32's own object: set or not; a wait returns once it is set.
struct TEvent {
  uintptr_t Handle; // the event's handle, 0 when none
};

// Creates an event. manualReset: it stays set until EventReset (else each wait that it releases
// resets it, so a set releases one waiter); initiallySet: it starts set.
ThreadStatus EventCreate(TEvent &event, bool manualReset, bool initiallySet);
// Sets the event, releasing its waiters (one of them for an automatic-reset event).
ThreadStatus EventSet(TEvent &event);
// Resets the event: waits wait again.
ThreadStatus EventReset(TEvent &event);
// Waits at most timeoutMs milliseconds (WaitForever: no limit) for the event to be set; WaitTimedOut
// when it was not.
ThreadStatus EventWaitFor(TEvent &event, uint32_t timeoutMs);
// Releases the event's handle; the record's Handle becomes 0.
ThreadStatus EventClose(TEvent &event);

} // namespace rtl
