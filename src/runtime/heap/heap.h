// The heap manager: blocks of any size from the runtime's own allocator, per-thread caches, its status.
#pragma once

#include <stdint.h>

namespace rtl {

// Bytes the program holds (the usable size of every live block) and bytes the heap holds from the
// OS (its spans, its large blocks' committed pages and its own records).
struct THeapStatus {
  uintptr_t InUse;
  uintptr_t FromOS;
};

// When set, a request the OS cannot serve gives nil instead of run-time error 203 (ReallocMem then
// leaves the old block as it was). Process-wide; set it before a second thread starts.
extern bool ReturnNilIfGrowHeapFails;

// Each raises its run-time error at its caller: 203 when the OS has no memory for the request,
// 204 for a pointer the heap did not give or has already taken back. Alignment: 8 on i386, 16 on
// x86-64 (every block is 16-aligned on both). A size of 0 gives nil; FreeMem of nil does nothing.
void *GetMem(uintptr_t size);
void *AllocMem(uintptr_t size); // zeroed
void FreeMem(void *p);
// From nil it allocates; to size 0 it frees and gives nil; otherwise it grows or shrinks the block,
// in place where it can, else into a new block with the old contents. Sets p and gives it; when it
// fails, p and its block are left as they were.
void *ReallocMem(void *&p, uintptr_t size);
uintptr_t MemSize(void *p); // the usable size of a block, at least the size asked for
THeapStatus GetHeapStatus();

// For the runtime's other managers, which place their own errors: nil where GetMem would raise 203.
void *TryGetMem(uintptr_t size);
// Nil where ReallocMem would raise 203, p then unchanged; a size of 0 is not allowed here.
void *TryReallocMem(void *p, uintptr_t size);

} // namespace rtl
