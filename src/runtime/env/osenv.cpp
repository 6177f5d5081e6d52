// The OS layer of the argument list: the one place that calls kernel32 for it.
#include "osenv.h"

#include <windows.h>

namespace rtl {

const wchar_t *do_getcommandline() { return GetCommandLineW(); }

int32_t do_getmodulepath(wchar_t *path, int32_t capacity) {
  DWORD length = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(capacity));
  if (length >= static_cast<DWORD>(capacity))
    length = 0; // cut: no path rather than part of one
  path[length] = 0;
  return static_cast<int32_t>(length);
}

void *do_allocpages(size_t size) {
  return VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void do_freepages(void *pages) { VirtualFree(pages, 0, MEM_RELEASE); }

// No best-fit mapping, so that no character becomes a quote, a blank or a backslash it is not (the
// UTF-8 code page takes no flags).
int32_t do_widetoansi(const wchar_t *text, char *dest, int32_t capacity) {
  DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int n = WideCharToMultiByte(CP_ACP, flags, text, -1, dest, capacity, nullptr, nullptr);
  if (n <= 0) {
    dest[0] = 0;
    return 1;
  }
  return n;
}

} // namespace rtl
