// The entry stub of a program on the runtime: describes the program, hands it to Exe_Entry, and gives
// every other thread its per-thread block through the executable's TLS directory.
#include <windows.h>

#include "fpuexcept.h"
#include "startup.h"

void SetupEntryInformation(rtl::TEntryInformation &info) {
  info.InitTable = &rtl::INITFINAL;
  info.PerThreadTables = rtl::PerThreadVarTables;
  info.ExitHook = rtl::asm_exit;
  info.ProgramBody = ProgramMain;
  info.MemCheckerUsed = false;
}

void mainCRTStartup() {
  rtl::TEntryInformation info;
  SetupEntryInformation(info);
  rtl::Exe_Entry(info);
}

// The executable's TLS directory. For each thread the loader makes a copy of the per-thread data
// (the image's bytes from StartAddressOfRawData to EndAddressOfRawData, here a zeroed block in
// uninitialised data, so it costs no file bytes), frees it when the thread ends, and calls the
// callbacks on the thread: DLL_THREAD_ATTACH before its start routine, DLL_THREAD_DETACH after it
// returns or calls ExitThread. The main thread keeps its static block; ExitProcess ends the other
// threads without a detach.
namespace {

alignas(rtl::ThreadVars) unsigned char ThreadVarsImage[sizeof(rtl::ThreadVars)];

void NTAPI ThreadCallback(void * /*module*/, DWORD reason, void * /*reserved*/);

} // namespace

extern "C" {
extern ULONG _tls_index;
extern const PIMAGE_TLS_CALLBACK rtl_TlsCallbacks[];
extern const IMAGE_TLS_DIRECTORY _tls_used;

ULONG _tls_index = 0; // the loader's index of the executable's per-thread data
const PIMAGE_TLS_CALLBACK rtl_TlsCallbacks[] = {ThreadCallback, nullptr};
__attribute__((used)) const IMAGE_TLS_DIRECTORY _tls_used = {
    .StartAddressOfRawData = reinterpret_cast<ULONG_PTR>(ThreadVarsImage),
    .EndAddressOfRawData = reinterpret_cast<ULONG_PTR>(ThreadVarsImage + sizeof ThreadVarsImage),
    .AddressOfIndex = reinterpret_cast<ULONG_PTR>(&_tls_index),
    .AddressOfCallBacks = reinterpret_cast<ULONG_PTR>(rtl_TlsCallbacks),
    .SizeOfZeroFill = 0,
    .Characteristics = 0};
}

namespace {

// Runs on the thread under the loader's lock, so nothing here waits. A new thread's block, the
// loader's zeroed copy (entry _tls_index of the array in its thread environment block), is bound,
// the stack kept for a stack overflow's report is asked for, and its five standard channels opened
// as start-up opens the main thread's (SysInitStdIO reads the standard handles again: the program
// may have changed them since). (Its FPU is left alone: the thread's initial context, which the OS
// loads after the callbacks, sets it.) At its end its standard output channels are flushed as the
// exit path flushes them (ThreadEndHook: the heap's hook, once it is in use, flushes them first and
// then hands the thread's heap back). Nothing is done before start-up has the slot; a thread that
// began before then finds its slot 0 at its end.
void NTAPI ThreadCallback(void * /*module*/, DWORD reason, void * /*reserved*/) {
  uint32_t slot = rtl::ThreadVarsSlot;
  if (slot >= TLS_MINIMUM_AVAILABLE)
    return;
  if (reason == DLL_THREAD_ATTACH) {
    rtl::SetTlsSlotValue(slot, rtl::LoaderTlsBlock(_tls_index));
    rtl::GuaranteeFaultStack();
    rtl::SysInitStdIO();
  } else if (reason == DLL_THREAD_DETACH && rtl::BoundThreadVars()) {
    rtl::ThreadEndHook(); // SysFlushStdio, or the heap's, which flushes first
  }
}

} // namespace
