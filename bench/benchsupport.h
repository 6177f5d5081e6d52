// What the thread benchmarks share: settings from the environment, CPU times, the output lines.
#pragma once

#include <stdint.h>
#include <windows.h>

// A decimal number from the environment variable, or fallback when it is not set.
inline uint32_t EnvNumber(const char *name, uint32_t fallback) {
  char text[16];
  DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
  if (length == 0 || length >= sizeof text)
    return fallback;
  uint32_t value = 0;
  for (DWORD i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return value;
}

inline uint64_t FileTimeTicks(const FILETIME &t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The calling thread's CPU time (user + kernel) in 100 ns units; 0 where it cannot be read.
inline uint64_t ThreadCpu() {
  FILETIME creation, exit, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &creation, &exit, &kernel, &user))
    return 0;
  return FileTimeTicks(kernel) + FileTimeTicks(user);
}

// The process's CPU time, its threads' included, in 100 ns units.
inline uint64_t ProcessCpu() {
  FILETIME creation, exit, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user);
  return FileTimeTicks(kernel) + FileTimeTicks(user);
}

// Appends the text, or the number's decimal digits, at end, and moves end past them (programs
// without the runtime; the number's division is libgcc's on i386).
inline void Append(char *&end, const char *text) {
  while (*text)
    *end++ = *text++;
}
inline void Append(char *&end, uint64_t value) {
  char digits[20];
  int n = 0;
  do
    digits[n++] = static_cast<char>('0' + value % 10);
  while ((value /= 10) != 0);
  while (n > 0)
    *end++ = digits[--n];
}
