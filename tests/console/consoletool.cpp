// A test tool for the console window test: reads a console's screen buffer back as text, and waits
// for a program's end and gives its exit code.
//
//   consoletool watch NAME   attaches to the console of the running program NAME (waiting for it to
//                            appear), then answers commands, one a line, on standard input
//   consoletool watch        the same without attaching to any console
//
// Commands: "screen" prints the console's screen; "wait NAME" finds the running program NAME,
// prints "pid N", waits for its end, prints "exit N" and then the screen as the program left it,
// and ends the tool. A screen
// is printed as "cursor X Y", then the rows from the top to the cursor's row with their trailing
// blanks cut, each ending with CR LF, then a line "."; "gone" when there is no console to read.
// The tool ignores the console's control events (Ctrl+C), so that it sees the program end. Its
// standard input and output are pipes (it is started from outside the console).
#include <windows.h>

#include <tlhelp32.h>

namespace {

HANDLE g_out;

void Put(const char *text, DWORD length) {
  DWORD written;
  WriteFile(g_out, text, length, &written, nullptr);
}

void Put(const char *text) {
  DWORD length = 0;
  while (text[length])
    ++length;
  Put(text, length);
}

void PutNumber(unsigned long value) {
  char digits[12];
  int at = sizeof digits;
  do {
    digits[--at] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  Put(digits + at, sizeof digits - at);
}

// The console's screen from the top to the cursor's row; false when there is no console.
bool PutScreen() {
  HANDLE con = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (con == INVALID_HANDLE_VALUE)
    return false;
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(con, &info)) {
    CloseHandle(con);
    return false;
  }
  Put("cursor ");
  PutNumber(info.dwCursorPosition.X);
  Put(" ");
  PutNumber(info.dwCursorPosition.Y);
  Put("\r\n");
  // Each row as its characters are, in UTF-8.
  static wchar_t row[1024];
  static char bytes[4096];
  DWORD width = info.dwSize.X < 1024 ? info.dwSize.X : 1024;
  for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
    DWORD read = 0;
    if (!ReadConsoleOutputCharacterW(con, row, width, COORD{0, y}, &read))
      read = 0;
    while (read && row[read - 1] == L' ')
      --read;
    int n = read ? WideCharToMultiByte(CP_UTF8, 0, row, static_cast<int>(read), bytes, sizeof bytes,
                                       nullptr, nullptr)
                 : 0;
    Put(bytes, static_cast<DWORD>(n));
    Put("\r\n");
  }
  Put(".\r\n");
  CloseHandle(con);
  return true;
}

bool SameName(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b) {
    char x = *a >= 'A' && *a <= 'Z' ? *a + 32 : *a;
    char y = *b >= 'A' && *b <= 'Z' ? *b + 32 : *b;
    if (x != y)
      return false;
  }
  return *a == *b;
}

// The rest of `text` after `prefix`; null when it does not start so.
const char *After(const char *text, const char *prefix) {
  for (; *prefix; ++text, ++prefix)
    if (*text != *prefix)
      return nullptr;
  return text;
}

// The id of the running program named `name`, waiting up to ten seconds for it; 0 if none.
DWORD FindProgram(const char *name) {
  for (int tries = 0; tries < 1000; ++tries) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32First(snap, &entry); more && !found;
         more = Process32Next(snap, &entry))
      if (SameName(entry.szExeFile, name))
        found = entry.th32ProcessID;
    CloseHandle(snap);
    if (found)
      return found;
    Sleep(10);
  }
  return 0;
}

// One line of the commands on standard input, without its line end; false at their end.
bool ReadCommand(HANDLE in, char *line, DWORD size) {
  DWORD length = 0;
  for (;;) {
    char c;
    DWORD read;
    if (!ReadFile(in, &c, 1, &read, nullptr) || read == 0)
      return false;
    if (c == '\n')
      break;
    if (c != '\r' && length + 1 < size)
      line[length++] = c;
  }
  line[length] = 0;
  return true;
}

// The exit code of the running program `name` once it ends, then the screen as it left it.
int Wait(const char *name, bool attached) {
  DWORD pid = FindProgram(name);
  HANDLE process =
      pid ? OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid) : nullptr;
  if (!process) {
    Put("not found\r\n");
    return 2;
  }
  Put("pid ");
  PutNumber(pid);
  Put("\r\n");
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  Put("exit ");
  PutNumber(code);
  Put("\r\n");
  if (!attached || !PutScreen())
    Put("gone\r\n");
  return 0;
}

int Watch(const char *name) {
  g_out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (name) {
    DWORD pid = FindProgram(name);
    FreeConsole();
    if (!pid || !AttachConsole(pid)) {
      Put("not attached\r\n");
      return 2;
    }
    SetConsoleCtrlHandler(nullptr, TRUE);
  }
  Put("ready\r\n");
  char command[64];
  while (ReadCommand(in, command, sizeof command)) {
    if (SameName(command, "screen")) {
      if (!name || !PutScreen())
        Put("gone\r\n");
    } else if (const char *program = After(command, "wait ")) {
      return Wait(program, name != nullptr);
    } else {
      Put("unknown\r\n");
    }
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && argc <= 3 && SameName(argv[1], "watch"))
    return Watch(argc == 3 ? argv[2] : nullptr);
  return 1;
}
