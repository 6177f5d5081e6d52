// Tests of the argument list: the splitter's rules, and a program on the runtime started with exact
// command lines through CreateProcessW.
#include <windows.h>

#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "env/params.h"
#include "testsupport.h"

using namespace rtl;

namespace {

// Splits in two passes: with null buffers the call only measures, and its Count and Units size the
// arrays the second call fills. Both passes must report the same totals, or the buffers would not
// match what is written. The strings returned are copies, so nothing refers to the local buffers
// afterwards.
std::vector<std::wstring> Split(const std::wstring &line) {
  CommandLineSplit size = SplitCommandLine(line.c_str(), nullptr, nullptr);
  std::vector<wchar_t *> args(size.Count);
  std::vector<wchar_t> chars(size.Units);
  CommandLineSplit filled = SplitCommandLine(line.c_str(), args.data(), chars.data());
  EXPECT_EQ(filled.Count, size.Count);
  EXPECT_EQ(filled.Units, size.Units);
  return std::vector<std::wstring>(args.begin(), args.end());
}

// Command lines with the arguments they hold after the program's name.
struct ArgCase {
  std::wstring tail;
  std::vector<std::wstring> args;
};
// Backslashes count only before a quote: three and a quote give one backslash and a literal quote,
// while four and a quote give two backslashes and the quote opens or closes a quoted part. Inside
// quotes a doubled quote is one literal quote and quoting goes on, so a"b"" c d is the single
// argument ab" c d.
const ArgCase kArgCases[] = {
    {L"", {}},
    {L"   \t ", {}},
    {L"\"abc\" d e", {L"abc", L"d", L"e"}},
    {L"a\\\\\\b d\"e f\"g h", {L"a\\\\\\b", L"de fg", L"h"}},
    {L"a\\\\\\\"b c d", {L"a\\\"b", L"c", L"d"}},
    {L"a\\\\\\\\\"b c\" d e", {L"a\\\\b c", L"d", L"e"}},
    {L"a\"b\"\" c d", {L"ab\" c d"}},
    {L"\"a b c\"\"\"", {L"a b c\""}},
    {L"\"C:\\TEST A\\\\\"", {L"C:\\TEST A\\"}},
    {L"\"C:\\Mon\\Tue\\\" x", {L"C:\\Mon\\Tue\" x"}},
    {L"\"abc", {L"abc"}},
    {L"a\tb", {L"a", L"b"}},
    {L"\"\" x \"\"", {L"", L"x", L""}},
    {L"a\"\"b", {L"ab"}},
    {L"trailing\\", {L"trailing\\"}},
    {L"x\\\\", {L"x\\\\"}},
    {L"a\nb\vc", {L"a\nb\vc"}}, // only space and tab separate
    {L"\x00E9t\x00E9 \xFF02q\xFF02", {L"\x00E9t\x00E9", L"\xFF02q\xFF02"}},
};

TEST(SplitCommandLine, FollowsTheCRuntimeRules) {
  for (const ArgCase &c : kArgCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.tail.begin(), c.tail.end())));
    std::vector<std::wstring> expected = {L"prog"};
    expected.insert(expected.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(Split(L"prog " + c.tail), expected);
  }
}

// Here a backslash never protects a quote: in C:\dir\"x y" z the quote still opens a quoted part,
// giving C:\dir\x y and then z. An empty line, or one starting with a space, still yields an empty
// name, so the first argument after it keeps index 1.
TEST(SplitCommandLine, TheProgramNameTakesQuotesButNoEscapes) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> args;
  } cases[] = {
      {L"E\"X\"E test", {L"EXE", L"test"}},
      {L"\"EXE check\"", {L"EXE check"}},
      {L" test", {L"", L"test"}},
      {L"", {L""}},
      {L"C:\\dir\\\"x y\" z", {L"C:\\dir\\x y", L"z"}},
      {L"\"open", {L"open"}},
      {L"p\\\\\" q\" r", {L"p\\\\ q", L"r"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
    EXPECT_EQ(Split(c.line), c.args);
  }
}

// This test program's folder, where the case programs lie.
std::wstring Sibling(const wchar_t *name) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path = self;
  // The + 1 keeps the separator; with none found, npos + 1 wraps to 0 and the bare name is left.
  return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

struct Child {
  // This value stays when the pipe or the process cannot be created, so it cannot pass for an
  // expected exit code.
  DWORD exitCode = 0xFFFFFFFF;
  std::string output;
};

// Starts the program with exactly this command line, its standard output on a pipe.
Child Start(const std::wstring &exe, std::wstring line) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE reader, writer;
  Child child;
  if (!CreatePipe(&reader, &writer, &inherit, 0))
    return child;
  // Only the write end is to reach the child, so the read end is taken out of inheritance.
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writer;
  si.hStdError = writer;
  PROCESS_INFORMATION pi = {};
  // The program is given apart from the line, so the line's first word may be any name.
  // CreateProcessW may write to the line's buffer, hence the copy taken by value.
  BOOL started = CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &si, &pi);
  // While this process held a write end, the read loop would never see the pipe end.
  CloseHandle(writer);
  if (started) {
    char chunk[4096];
    DWORD n;
    // Output is drained before the wait, since a child that fills the pipe blocks until someone
    // reads.
    while (ReadFile(reader, chunk, sizeof chunk, &n, nullptr) && n > 0)
      child.output.append(chunk, n);
    WaitForSingleObject(pi.hProcess, 30000);
    GetExitCodeProcess(pi.hProcess, &child.exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(reader);
  return child;
}

std::string HexUnits(const std::wstring &s) {
  std::ostringstream out;
  out << "W";
  for (wchar_t c : s)
    out << ' ' << std::uppercase << std::hex << std::setw(4) << std::setfill('0')
        << static_cast<unsigned>(static_cast<uint16_t>(c));
  return out.str();
}

std::string HexBytes(char tag, const std::string &s) {
  std::ostringstream out;
  out << tag;
  // The cast through unsigned char stops sign extension: byte E9 prints as E9, not FFFFFFE9.
  for (char c : s)
    out << ' ' << std::uppercase << std::hex << std::setw(2) << std::setfill('0')
        << static_cast<unsigned>(static_cast<unsigned char>(c));
  return out.str();
}

// The 8-bit form Windows gives without best-fit mapping.
std::string Ansi(const std::wstring &s) {
  std::string out(s.size() * 4 + 1, '\0');
  // Length -1 converts the terminator too, so n counts it and one is taken off; a failed
  // conversion returns 0 and gives an empty string.
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, s.c_str(), -1, out.data(),
                              static_cast<int>(out.size()), nullptr, nullptr);
  out.resize(n > 0 ? n - 1 : 0);
  return out;
}

// What argcases prints for its arguments: the count, then for -1 to count + 1 the three forms.
std::string Expected(const std::wstring &self, const std::vector<std::wstring> &args) {
  std::vector<std::wstring> all = {L"", self};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(L"");
  std::string out = "count " + std::to_string(args.size()) + "\r\n";
  for (const std::wstring &a : all) {
    std::string ansi = Ansi(a);
    out += HexUnits(a) + "\r\n" + HexBytes('A', ansi) + "\r\n" +
           HexBytes('S', ansi.substr(0, 255)) + "\r\n";
  }
  return out;
}

TEST(ParamStr, AProgramStartedWithExactCommandLinesSeesTheTablesArguments) {
  std::wstring exe = Sibling(L"argcases.exe");
  std::vector<ArgCase> cases(std::begin(kArgCases), std::end(kArgCases));
  // The letters at every seventh place make a shifted or lost piece of the long argument show up.
  std::wstring longArg(5000, L'x');
  for (int i = 0; i < 5000; i += 7)
    longArg[i] = L'a' + i % 26;
  cases.push_back({L"\"" + longArg + L"\" end", {longArg, L"end"}});
  // Whatever name the line carries, even an empty one, argument 0 is expected to be the
  // executable's full path.
  const wchar_t *names[] = {L"argcases", L"\"some other name\"", L" "};
  for (const ArgCase &c : cases)
    for (const wchar_t *name : names) {
      std::wstring line = std::wstring(name) + L" " + c.tail;
      SCOPED_TRACE(std::string(line.begin(), line.begin() + std::min<size_t>(line.size(), 60)));
      Child child = Start(exe, line);
      EXPECT_EQ(child.exitCode, 0u);
      EXPECT_EQ(child.output, Expected(exe, c.args));
    }
}

TEST(ParamStr, NoFullwidthQuoteBecomesAQuoteIn8Bits) {
  std::wstring exe = Sibling(L"argcases.exe");
  Child child = Start(exe, L"argcases a\xFF02\x00E9 \" b");
  std::string ansi = Ansi(L"a\xFF02\x00E9");
  EXPECT_EQ(ansi.find('"'), std::string::npos);
  EXPECT_NE(child.output.find(HexBytes('A', ansi) + "\r\n"), std::string::npos) << child.output;
}

TEST(ParamStr, WithoutMemoryForTheListItsCallEndsWith203) {
  if (sizeof(void *) == 8)
    GTEST_SKIP()
        << "a 64-bit process under Wine does not survive the reservation of all its address "
           "space (it ends with exit code 0 and no output)";
  // The child inherits this variable because Start passes no environment block; it is removed
  // again so that later children do not see it.
  SetEnvironmentVariableA("RTL_ARGCASE", "nomemory");
  Child child = Start(Sibling(L"argcases.exe"), L"argcases x");
  SetEnvironmentVariableA("RTL_ARGCASE", nullptr);
  EXPECT_EQ(child.exitCode, 203u);
  EXPECT_EQ(child.output.substr(0, child.output.find("Runtime error")),
            "error 203\r\nat the call\r\nin the caller's frame\r\n");
  EXPECT_NE(child.output.find("Runtime error 203 at $"), std::string::npos) << child.output;
}

} // namespace
