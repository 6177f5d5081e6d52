// Test support: a fresh working directory per test, file helpers and a child process that tries an open.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "textrec.h"

namespace rtltest {

// Each test runs in a new, empty current directory; the I/O status starts clear.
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

// Environment variable, or empty.
std::string Env(const char *name);

} // namespace rtltest
