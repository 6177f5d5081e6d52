// The compiler's own expansion of a copy or fill of a constant size (inlinecopy.cpp, built -O2).
#pragma once

#include <stddef.h>
#include <stdint.h>

// count copies (or fills) of size bytes from s to d, size one of the sizes of copycost.cpp.
void InlineCopies(bool fill, size_t size, const unsigned char *s, unsigned char *d, uint32_t count);
