// Processor state and the translation of OS exceptions into run-time errors.
#pragma once

#include <stdint.h>

namespace rtl {

extern uint32_t _SS; // the process's stack segment selector, recorded at entry

void Remove_exception_handlers();

} // namespace rtl
