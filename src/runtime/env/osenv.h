// The OS layer of the argument list: the command line, the program's path, pages, code pages.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rtl {

const wchar_t *do_getcommandline();
// The program's path into path (capacity units), zero-terminated; its length.
int32_t do_getmodulepath(wchar_t *path, int32_t capacity);
// Zero-filled pages of the OS, or null.
void *do_allocpages(size_t size);
void do_freepages(void *pages);
// text (zero-terminated) in the ANSI code page, without best-fit mapping, into dest: the bytes
// stored with the terminator; where dest is too small, an empty string (1).
int32_t do_widetoansi(const wchar_t *text, char *dest, int32_t capacity);

} // namespace rtl
