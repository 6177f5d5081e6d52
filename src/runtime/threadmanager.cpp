// The thread manager on kernel32's threads, critical sections and events.
#include "threadmanager.h"

namespace rtl {

namespace {

HANDLE AsHandle(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

ThreadStatus Status(BOOL succeeded) { return succeeded ? ThreadOk : GetLastError(); }

// A wait's result as a status: WAIT_OBJECT_0 is 0, WAIT_TIMEOUT is WaitTimedOut.
ThreadStatus WaitStatus(uintptr_t handle, uint32_t timeoutMs) {
  DWORD result = WaitForSingleObject(AsHandle(handle), timeoutMs);
  if (result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT)
    return result;
  return result == WAIT_FAILED ? GetLastError() : result; // WAIT_ABANDONED: no mutexes here
}

} // namespace

// The thread's block is made and bound by the executable's TLS callback before the routine runs, as
// for any thread; so the routine is the OS's thread routine itself. A stack size is the reservation.
ThreadStatus BeginThread(ThreadFunction function, void *parameter, uint32_t stackSize,
                         TThread &thread) {
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, stackSize, function, parameter,
                          stackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
  thread.Handle = reinterpret_cast<uintptr_t>(h);
  thread.ThreadId = id;
  return Status(h != nullptr);
}

ThreadStatus WaitForThreadTerminate(const TThread &thread, uint32_t timeoutMs, uint32_t &exitCode) {
  ThreadStatus status = WaitStatus(thread.Handle, timeoutMs);
  if (status != ThreadOk)
    return status;
  DWORD code = 0;
  status = Status(GetExitCodeThread(AsHandle(thread.Handle), &code));
  exitCode = code;
  return status;
}

ThreadStatus CloseThread(TThread &thread) {
  ThreadStatus status = Status(CloseHandle(AsHandle(thread.Handle)));
  thread.Handle = 0;
  return status;
}

// ExitThread runs the TLS callback's detach, which flushes the channels.
void EndThread(uint32_t exitCode) { ExitThread(exitCode); }

// On current Windows initialising a critical section cannot fail; the call that says so is used.
ThreadStatus InitCriticalSection(TRTLCriticalSection &cs) {
  return Status(InitializeCriticalSectionAndSpinCount(&cs.Section, 0));
}

void EnterCriticalSection(TRTLCriticalSection &cs) { ::EnterCriticalSection(&cs.Section); }

bool TryEnterCriticalSection(TRTLCriticalSection &cs) {
  return ::TryEnterCriticalSection(&cs.Section) != 0;
}

void LeaveCriticalSection(TRTLCriticalSection &cs) { ::LeaveCriticalSection(&cs.Section); }

void DoneCriticalSection(TRTLCriticalSection &cs) { DeleteCriticalSection(&cs.Section); }

ThreadStatus EventCreate(TEvent &event, bool manualReset, bool initiallySet) {
  HANDLE h = CreateEventA(nullptr, manualReset, initiallySet, nullptr);
  event.Handle = reinterpret_cast<uintptr_t>(h);
  return Status(h != nullptr);
}

ThreadStatus EventSet(TEvent &event) { return Status(SetEvent(AsHandle(event.Handle))); }

ThreadStatus EventReset(TEvent &event) { return Status(ResetEvent(AsHandle(event.Handle))); }

ThreadStatus EventWaitFor(TEvent &event, uint32_t timeoutMs) {
  return WaitStatus(event.Handle, timeoutMs);
}

ThreadStatus EventClose(TEvent &event) {
  ThreadStatus status = Status(CloseHandle(AsHandle(event.Handle)));
  event.Handle = 0;
  return status;
}

} // namespace rtl
