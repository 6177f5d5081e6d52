// Test support: fresh directories, file helpers, the child-process open, and the tests' main.
#include "testsupport.h"

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "threadvars.h"

namespace rtltest {

void FreshDirTest::SetUp() {
  static unsigned counter = 0;
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  previous_ = cwd;
  std::ostringstream name;
  name << temp << "rtl-" << GetCurrentProcessId() << "-" << GetTickCount() << "-" << ++counter;
  dir_ = name.str();
  ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
  ASSERT_TRUE(SetCurrentDirectoryA(dir_.c_str()));
  rtl::InOutRes() = 0;
  rtl::Errno() = 0;
}

void FreshDirTest::TearDown() {
  rtl::InOutRes() = 0;
  rtl::Errno() = 0;
  SetCurrentDirectoryA(previous_.c_str());
}

Str::Str(const std::string &s) : bytes_{} {
  bytes_[0] = static_cast<unsigned char>(s.size());
  std::memcpy(bytes_ + 1, s.data(), s.size() < 255 ? s.size() : 255);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string &path, const std::string &contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

long long FileSize(const std::string &path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data))
    return -1;
  return (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

unsigned long OpenInChild(const std::string &path, unsigned long access) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::ostringstream cmd;
  cmd << '"' << self << "\" --try-open " << access << " \"" << path << '"';
  std::string line = cmd.str();
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return 0xFFFFFFFF;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

std::string Env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

// The child's side of OpenInChild.
static int TryOpen(unsigned long access, const char *path) {
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return static_cast<int>(GetLastError());
  CloseHandle(h);
  return 0;
}

} // namespace rtltest

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "--try-open") == 0)
    return rtltest::TryOpen(std::strtoul(argv[2], nullptr, 10), argv[3]);
  rtl::BindThreadVars(rtl::MainThreadVars);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
