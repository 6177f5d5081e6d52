// barethread: the cost of starting and ending a thread in a program without the runtime.
//
// Four batches of RTL_BENCH_THREADS (default 100) threads: CreateThread, WaitForSingleObject and
// CloseHandle of a thread that returns at once. Prints "bare threads N cpu C wall W" as
// threadstart.exe prints its lines.
#include <windows.h>

namespace {

constexpr unsigned Batches = 4;

unsigned EnvNumber(const char *name, unsigned fallback) {
  char text[16];
  DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
  if (length == 0 || length >= sizeof text)
    return fallback;
  unsigned value = 0;
  for (DWORD i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  return value;
}

unsigned long long Ticks(const FILETIME &t) {
  return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

unsigned long long ProcessCpu() {
  FILETIME creation, exit, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user);
  return Ticks(kernel) + Ticks(user);
}

unsigned long long Wall() {
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  return static_cast<unsigned long long>(now.QuadPart) * 10000000 /
         static_cast<unsigned long long>(frequency.QuadPart);
}

DWORD WINAPI Nothing(void * /*parameter*/) { return 0; }

// Appends the text, or the number's decimal digits, at end, and moves end past them.
void Append(char *&end, const char *text) {
  while (*text)
    *end++ = *text++;
}
void Append(char *&end, unsigned long long value) {
  char digits[20];
  int n = 0;
  do
    digits[n++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  while (n > 0)
    *end++ = digits[--n];
}

} // namespace

extern "C" [[noreturn]] void BareThreadEntry() {
  unsigned count = EnvNumber("RTL_BENCH_THREADS", 100);
  unsigned long long cpu = 0, wall = 0;
  for (unsigned batch = 0; batch < Batches; ++batch) {
    unsigned long long cpu0 = ProcessCpu(), wall0 = Wall();
    for (unsigned i = 0; i < count; ++i) {
      HANDLE thread = CreateThread(nullptr, 0, Nothing, nullptr, 0, nullptr);
      if (thread == nullptr || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 ||
          !CloseHandle(thread))
        ExitProcess(1);
    }
    cpu += ProcessCpu() - cpu0;
    wall += Wall() - wall0;
  }
  char line[96], *end = line;
  Append(end, "bare threads ");
  Append(end, static_cast<unsigned long long>(count) * Batches);
  Append(end, " cpu ");
  Append(end, cpu);
  Append(end, " wall ");
  Append(end, wall);
  Append(end, "\r\n");
  DWORD written;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(end - line), &written,
            nullptr);
  ExitProcess(0);
}
