// Test support: fresh directories, file helpers, child processes that open or write, the main.
#include "testsupport.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include "fpuexcept.h"
#include "rterror.h"
#include "startup.h"
#include "threadvars.h"

namespace rtltest {

// The test programs run on the C runtime, whose TLS directory is the program's: its callbacks are
// the entries of the .CRT$XL? sections. This one gives each new thread a block of its own pages,
// bound and set up as the executable's own callback does in a program on the runtime, and flushes
// and releases it at the thread's end.
static void NTAPI ThreadBlockCallback(void *, DWORD reason, void *) {
  if (reason == DLL_THREAD_ATTACH) {
    void *pages =
        VirtualAlloc(nullptr, sizeof(rtl::ThreadVars), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!pages)
      return; // the thread has no block; the runtime's filter leaves its faults alone
    rtl::BindThreadVars(*static_cast<rtl::ThreadVars *>(pages));
    rtl::GuaranteeFaultStack();
    rtl::SysInitStdIO();
  } else if (reason == DLL_THREAD_DETACH && rtl::ThreadVarsSlot < TLS_MINIMUM_AVAILABLE) {
    if (rtl::ThreadVars *block = rtl::BoundThreadVars()) {
      rtl::ThreadEndHook(); // SysFlushStdio, or the heap's, which flushes first
      rtl::SetTlsSlotValue(rtl::ThreadVarsSlot, nullptr);
      VirtualFree(block, 0, MEM_RELEASE);
    }
  }
}
extern "C" __attribute__((section(".CRT$XLR"), used))
const PIMAGE_TLS_CALLBACK rtl_ThreadBlockCallback = ThreadBlockCallback;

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

// Removes a folder with everything in it; read-only files too. False if anything stays, such as a
// file that a test left open without sharing.
static bool RemoveTree(const std::string &dir) {
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::string name = entry.cFileName;
      if (name == "." || name == "..")
        continue;
      std::string path = dir + "\\" + name;
      SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(path);
      else
        DeleteFileA(path.c_str());
    } while (FindNextFileA(find, &entry));
    FindClose(find);
  }
  return RemoveDirectoryA(dir.c_str()) &&
         GetFileAttributesA(dir.c_str()) == INVALID_FILE_ATTRIBUTES;
}

void FreshDirTest::TearDown() {
  rtl::InOutRes() = 0;
  rtl::Errno() = 0;
  SetCurrentDirectoryA(previous_.c_str());
  EXPECT_TRUE(RemoveTree(dir_)) << dir_ << " could not be removed: is a file in it still open?";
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

// Runs this test program again with the arguments; returns its exit code.
static unsigned long RunSelf(const std::string &args, bool inheritHandles) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string line = '"' + std::string(self) + "\" " + args;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, inheritHandles, 0, nullptr, nullptr,
                      &si, &pi))
    return 0xFFFFFFFF;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return code;
}

unsigned long OpenInChild(const std::string &path, unsigned long access) {
  return RunSelf("--try-open " + std::to_string(access) + " \"" + path + '"', false);
}

unsigned long WriteInChild(uintptr_t handle, const std::string &text) {
  return RunSelf("--write-handle " + std::to_string(handle) + " " + text, true);
}

static std::string SiblingPath(const std::string &exeName) {
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  std::string path = self;
  return path.substr(0, path.find_last_of("\\/") + 1) + exeName;
}

// Reads a pipe to its end, as the child writes.
static std::string Drain(HANDLE reader) {
  std::string text;
  char chunk[4096];
  DWORD n;
  while (::ReadFile(reader, chunk, sizeof chunk, &n, nullptr) && n > 0)
    text.append(chunk, n);
  return text;
}

ProgramResult RunProgram(const std::string &exeName, const std::string &args, StdoutKind kind,
                         unsigned timeoutMs) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  std::ostringstream outName;
  outName << temp << "rtl-out-" << GetCurrentProcessId() << "-" << GetTickCount() << ".txt";
  HANDLE out = INVALID_HANDLE_VALUE, reader = INVALID_HANDLE_VALUE;
  if (kind == StdoutKind::File)
    out = CreateFileA(outName.str().c_str(), GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ,
                      &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
  else
    CreatePipe(&reader, &out, &inherit, 0);
  std::ostringstream command;
  command << '"' << SiblingPath(exeName) << "\" " << args;
  std::string line = command.str();
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi = {};
  ProgramResult result = {0xFFFFFFFF, "", false};
  BOOL started =
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  if (kind == StdoutKind::Pipe) {
    CloseHandle(out); // the child holds the only write end now
    if (started)
      result.output = Drain(reader);
    CloseHandle(reader);
  }
  if (!started)
    return result;
  if (WaitForSingleObject(pi.hProcess, timeoutMs) != WAIT_OBJECT_0) {
    result.timedOut = true;
    TerminateProcess(pi.hProcess, 0xDEAD);
    WaitForSingleObject(pi.hProcess, INFINITE);
  }
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(pi.hProcess, &code);
  result.exitCode = code;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (kind == StdoutKind::File) {
    CloseHandle(out);
    result.output = ReadFile(outName.str());
    DeleteFileA(outName.str().c_str());
  }
  return result;
}

std::string Hex(uintptr_t value, int digits) {
  std::string text(digits, '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4)
    text[i] = "0123456789ABCDEF"[value & 0xF];
  return text;
}

bool ParseReport(const std::string &out, Report &r, int digits) {
  const std::string hex = "[0-9A-F]{" + std::to_string(digits) + "}";
  const std::string line1 = "Runtime error (\\d+) at \\$(" + hex + ")\r\n";
  const std::string line2 = "  \\$\\2\r\n"; // the address again
  const std::string frames = "((?:  \\$" + hex + "\r\n)*)";
  const std::regex report(line1 + line2 + frames + "\r\n$");
  std::smatch m;
  if (!std::regex_search(out, m, report))
    return false;
  r = {m.prefix(), m[1], m[2], {}};
  std::string dump = m[3];
  const size_t line = 3 + digits + 2; // "  $", the address, CR LF
  for (size_t p = 0; p < dump.size(); p += line)
    r.frames.push_back(dump.substr(p + 3, digits));
  return true;
}

int CountLines(const std::string &s) {
  int n = 0;
  for (size_t p = 0; (p = s.find("\r\n", p)) != std::string::npos; p += 2)
    ++n;
  return n;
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

// The child's side of WriteInChild: writes through a handle it was given by number.
static int WriteHandle(uintptr_t handle, const char *text) {
  DWORD written = 0;
  HANDLE h = reinterpret_cast<HANDLE>(handle);
  if (!::WriteFile(h, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr))
    return static_cast<int>(GetLastError());
  return written == std::strlen(text) ? 0 : -1;
}

// A fault that nothing handles ends the program at once, with the exception code as its exit code:
// the debugger that Wine would start races the program for its exit code, and may let it be 0.
static LONG WINAPI EndOnFault(EXCEPTION_POINTERS *p) {
  const EXCEPTION_RECORD &e = *p->ExceptionRecord;
  std::fprintf(stderr, "unhandled exception %08lX at %p\n", e.ExceptionCode, e.ExceptionAddress);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), e.ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace rtltest

int main(int argc, char **argv) {
  SetUnhandledExceptionFilter(rtltest::EndOnFault);
  if (argc == 4 && std::strcmp(argv[1], "--try-open") == 0)
    return rtltest::TryOpen(std::strtoul(argv[2], nullptr, 10), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--write-handle") == 0)
    return rtltest::WriteHandle(std::strtoull(argv[2], nullptr, 10), argv[3]);
  rtl::BindThreadVars(rtl::MainThreadVars);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
