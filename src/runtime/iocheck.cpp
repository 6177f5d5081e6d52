// IOCheck, the check after every guarded I/O statement, built without a frame of its own.
#include "rterror.h"
#include "threadvars.h"

namespace rtl {

// It runs twice for every line written, and nearly always finds no error. So this file is built
// with frames omitted and sibling calls allowed: the no-error path is a test and a return, and
// the raise path is a jump to IOCheckRaise, which keeps a frame and so places the error at the
// return address of IOCheck's call, in the caller's frame.
void IOCheck() {
  if (InOutRes() != 0)
    IOCheckRaise();
}

} // namespace rtl
