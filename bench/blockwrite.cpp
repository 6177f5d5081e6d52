// Benchmark baseline: the bare limit of a program bound to 256-byte blocks, WriteFile in a loop.
#include <windows.h>

extern "C" [[noreturn]] void BlockWriteEntry() {
  static char block[256];
  for (int i = 0; i < 256; ++i)
    block[i] = "Hello, world!\r\n"[i % 15];
  HANDLE h = CreateFileA("Output.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 256;
  while (h != INVALID_HANDLE_VALUE && WriteFile(h, block, 256, &written, nullptr) && written == 256)
    ;
  ExitProcess(h == INVALID_HANDLE_VALUE ? 5 : 101);
}
