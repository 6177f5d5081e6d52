// Processor state and OS exception translation: the filter's installation and removal.
#include "fpuexcept.h"

#include <windows.h>

namespace rtl {

uint32_t _SS = 0;

// Gives Windows its default handling back; no earlier filter is restored.
void Remove_exception_handlers() { SetUnhandledExceptionFilter(nullptr); }

} // namespace rtl
