// Test support: a fresh working directory per test, file helpers and a child process that tries an open.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "textrec.h"

namespace rtltest {

// Each test runs in a new, empty current directory, removed afterwards (a file left open in it
// fails the test); the I/O status starts clear.
class FreshDirTest : public testing::Test {
protected:
  void SetUp() override;
  void TearDown() override;
  std::string dir_;
  std::string previous_;
};

// A length-prefixed copy of s, for names built at run time.
struct Str {
  explicit Str(const std::string &s);
  const unsigned char *Ptr() const { return bytes_; }
  unsigned char bytes_[256];
};

std::string ReadFile(const std::string &path);
void WriteFile(const std::string &path, const std::string &contents);
long long FileSize(const std::string &path);

// Runs this test program again as a child that opens path with the given access (GENERIC_READ,
// GENERIC_WRITE or both) and full sharing; returns 0 on success or the child's Windows error.
unsigned long OpenInChild(const std::string &path, unsigned long access);

// Runs this test program again as a child that inherits this process's inheritable handles and
// writes text (one word) through the given handle value; returns 0 on success or its Windows error.
unsigned long WriteInChild(uintptr_t handle, const std::string &text);

// What a program run by RunProgram did.
struct ProgramResult {
  unsigned long exitCode;
  std::string output; // everything it wrote to its standard output
  bool timedOut;
};

enum class StdoutKind { File, Pipe };

// Runs a program that sits beside this test program (same folder), with the arguments, its standard
// output on a file or a pipe and no standard input; ends it after timeoutMs.
ProgramResult RunProgram(const std::string &exeName, const std::string &args,
                         StdoutKind kind = StdoutKind::File, unsigned timeoutMs = 30000);

// A run-time error report at the end of a program's output.
struct Report {
  std::string before; // what the program wrote before the report
  std::string code, addr; // line 1's error number and address; line 2 repeats the address
  std::vector<std::string> frames; // the frame dump's addresses, innermost first
};

// The hex digits of an address in a report: the pointer's width, that of the programs this test
// program runs (they are built for its architecture).
constexpr int AddressDigits = 2 * sizeof(void *);

// An address as a report writes it: `digits` upper-case hex digits.
std::string Hex(uintptr_t value, int digits = AddressDigits);

// Parses "Runtime error N at $A", "  $A", one "  $F" line per frame, "" at the end of out, each
// address of `digits` hex digits.
bool ParseReport(const std::string &out, Report &r, int digits = AddressDigits);

// The number of CR LF line ends in s.
int CountLines(const std::string &s);

// Environment variable, or empty.
std::string Env(const char *name);

} // namespace rtltest
