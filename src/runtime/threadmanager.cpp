// The thread manager on kernel32's threads, critical sections and events.
#include "threadmanager.h"

#include "fpuexcept.h"
#include "rterror.h"
#include "threadvars.h"

// The few toolhelp calls the keeper needs, declared as imports (the toolchain's header does not, and
// programs link kernel32 without its jump stubs), with the layout of a thread's entry.
struct RtlThreadEntry {
  DWORD Size, Usage, ThreadId, ProcessId;
  LONG BasePriority, DeltaPriority;
  DWORD Flags;
};
extern "C" {
__declspec(dllimport) HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
__declspec(dllimport) BOOL WINAPI Thread32First(HANDLE snapshot, RtlThreadEntry *entry);
__declspec(dllimport) BOOL WINAPI Thread32Next(HANDLE snapshot, RtlThreadEntry *entry);
}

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

// What BeginThread hands its new thread: the program's routine and parameter, on the starter's
// stack, and the event by which the thread says it has taken them (after that the record is gone).
struct StartRecord {
  ThreadFunction Function;
  void *Parameter;
  HANDLE Taken;
};

// The thread routine of every BeginThread thread, around the program's. Its block is bound by the
// executable's TLS callback before it runs, as for any thread; the processor state the OS gives a
// new thread (every floating-point exception masked, the x87 at 53 bits) becomes the main thread's
// start-up state; after the program's routine returns, its standard output channels are flushed
// here, since the end of a process's last thread gets no thread detach.
DWORD WINAPI RunThread(void *record) {
  StartRecord &start = *static_cast<StartRecord *>(record);
  ThreadFunction function = start.Function;
  void *parameter = start.Parameter;
  SetEvent(start.Taken);
  SysInitFPU();
  DWORD code = function(parameter);
  SysFlushStdio();
  return code;
}

} // namespace

// The start record lives on this stack, so BeginThread waits until the thread has taken it (or has
// ended without). A null routine is refused. A stack size is the reservation.
ThreadStatus BeginThread(ThreadFunction function, void *parameter, uint32_t stackSize,
                         TThread &thread) {
  thread.Handle = 0;
  thread.ThreadId = 0;
  if (!function)
    return ERROR_INVALID_PARAMETER;
  StartRecord start = {function, parameter, CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  if (!start.Taken)
    return GetLastError();
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, stackSize, RunThread, &start,
                          stackSize ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0, &id);
  ThreadStatus status = Status(h != nullptr);
  if (h) {
    HANDLE either[] = {start.Taken, h};
    WaitForMultipleObjects(2, either, FALSE, INFINITE);
  }
  CloseHandle(start.Taken);
  thread.Handle = reinterpret_cast<uintptr_t>(h);
  thread.ThreadId = id;
  return status;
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

namespace {

constexpr DWORD SnapThreads = 4; // TH32CS_SNAPTHREAD

// The threads the keeper waits for, at most as many as one wait takes.
struct ThreadSet {
  HANDLE Handles[MAXIMUM_WAIT_OBJECTS];
  DWORD Ids[MAXIMUM_WAIT_OBJECTS];
  DWORD Count;
};

bool Holds(const ThreadSet &set, DWORD id) {
  for (DWORD i = 0; i < set.Count; ++i)
    if (set.Ids[i] == id)
      return true;
  return false;
}

// Adds the process's running threads that the set does not hold, but the one whose id is given.
// False where they cannot be listed.
bool AddThreads(ThreadSet &set, DWORD except) {
  HANDLE snapshot = CreateToolhelp32Snapshot(SnapThreads, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return false;
  DWORD process = GetCurrentProcessId();
  RtlThreadEntry entry;
  entry.Size = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more && set.Count < MAXIMUM_WAIT_OBJECTS;
       more = Thread32Next(snapshot, &entry)) {
    DWORD id = entry.ThreadId;
    if (entry.ProcessId != process || id == except || Holds(set, id))
      continue;
    HANDLE h = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, id);
    if (h && WaitForSingleObject(h, 0) == WAIT_TIMEOUT) {
      set.Handles[set.Count] = h;
      set.Ids[set.Count++] = id;
    } else if (h) {
      CloseHandle(h); // ended already, though still listed
    }
  }
  CloseHandle(snapshot);
  return true;
}

// Takes the thread at index i out of the set, its handle closed.
void Remove(ThreadSet &set, DWORD i) {
  CloseHandle(set.Handles[i]);
  --set.Count;
  set.Handles[i] = set.Handles[set.Count];
  set.Ids[i] = set.Ids[set.Count];
}

// The keeper's threads, first opened by the main thread as it ends (itself among them), so that a
// thread that ends before the keeper runs is waited for all the same.
ThreadSet KeptThreads;

// The keeper, started when the main thread ends by EndThread: it stays the process's last thread,
// so that every thread of the program ends as one that is not the last, with its thread detach and
// the flush there. It waits for the threads it holds, and after each end takes in those started
// since; once none is left it ends the process with the exit code of the one that ended last, as
// the OS would have. Where the threads cannot be listed it ends itself instead.
DWORD WINAPI KeepProcess(void *mainExitCode) {
  DWORD last = static_cast<DWORD>(reinterpret_cast<uintptr_t>(mainExitCode));
  ThreadSet &set = KeptThreads;
  while (set.Count != 0) {
    DWORD ended = WaitForMultipleObjects(set.Count, set.Handles, FALSE, INFINITE) - WAIT_OBJECT_0;
    if (ended >= set.Count)
      return last; // the wait failed
    GetExitCodeThread(set.Handles[ended], &last);
    Remove(set, ended);
    if (!AddThreads(set, GetCurrentThreadId()))
      return last;
  }
  ExitProcess(last);
}

constexpr SIZE_T KeeperStack = 65536;

} // namespace

// The thread's own flush first: where it is the process's last thread, no thread detach follows.
// The main thread leaves the keeper behind it (unless it cannot be started).
void EndThread(uint32_t exitCode) {
  ThreadVars *vars = BoundThreadVars();
  if (vars)
    SysFlushStdio();
  if (vars == &MainThreadVars && AddThreads(KeptThreads, 0)) {
    HANDLE keeper = CreateThread(nullptr, KeeperStack, KeepProcess,
                                 reinterpret_cast<void *>(static_cast<uintptr_t>(exitCode)),
                                 STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (keeper)
      CloseHandle(keeper);
    else
      while (KeptThreads.Count)
        Remove(KeptThreads, 0);
  }
  ExitThread(exitCode);
}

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
