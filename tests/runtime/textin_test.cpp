// Tests of reading text channels: lines, characters, numbers, the end tests, Reset, SetTextBuf.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "testsupport.h"
#include "textin/textin.h"
#include "textrec.h"
#include "threadvars.h"

using namespace rtl;
using rtltest::Str;

namespace {

// Input from memory: each call of the slot hands over at most Chunk bytes, as a pipe or a console
// may, and never more than the buffer's room.
struct MemorySource {
  std::string Bytes;
  size_t Pos = 0;
  int32_t Chunk = 1 << 30;
  int Calls = 0;
} g_source;

void MemoryReadFunc(TextRec &t) {
  ++g_source.Calls;
  size_t n = std::min({static_cast<size_t>(t.BufSize), g_source.Bytes.size() - g_source.Pos,
                       static_cast<size_t>(g_source.Chunk)});
  std::memcpy(t.BufPtr, g_source.Bytes.data() + g_source.Pos, n);
  g_source.Pos += n;
  t.BufEnd = static_cast<int32_t>(n);
  t.BufPos = 0;
}

// Counts the reads of a file channel.
int g_fileReads;
void CountingRead(TextRec &t) {
  ++g_fileReads;
  FileReadFunc(t);
}

// Buffer sizes and the most the source hands over a read: the record's own buffer; buffers of 2
// and 3 bytes, where every line end and number crosses a refill; short reads into a larger buffer.
struct Geometry {
  int32_t bufSize, chunk;
};
const Geometry kGeometries[] = {{0, 1 << 30}, {2, 2}, {3, 3}, {5, 2}, {7, 1}, {65536, 1 << 30}};

class ReadTest : public rtltest::FreshDirTest {
protected:
  void TearDown() override {
    InOutRes() = 0;
    if (t.Mode == ModeInput || t.Mode == ModeOutput)
      Close(t);
    InOutRes() = 0;
    FreshDirTest::TearDown();
  }
  // Opens t for reading the bytes from memory through a buffer of the geometry's size.
  void OpenMemory(const std::string &bytes, Geometry g = kGeometries[0]) {
    g_source = MemorySource{bytes, 0, g.chunk, 0};
    Assign(t, ShortStr("").Ptr());
    t.Mode = ModeInput;
    t.InOutFunc = MemoryReadFunc;
    t.CloseFunc = [](TextRec &) {};
    buffer_.assign(std::max(g.bufSize, 1), 0);
    if (g.bufSize > 0)
      SetTextBuf(t, buffer_.data(), g.bufSize);
  }
  std::string Rest() { // everything still unread, by characters
    std::string rest;
    while (!Eof(t))
      rest += static_cast<char>(ReadChar(t));
    return rest;
  }
  std::string ReadShort() {
    ShortString s;
    ReadString(t, s);
    return std::string(reinterpret_cast<char *>(s + 1), s[0]);
  }

  TextRec t{};
  std::vector<unsigned char> buffer_;
};

std::string Trace(const std::string &input, Geometry g) {
  std::string shown;
  for (unsigned char c : input)
    shown += c >= 0x20 && c < 0x7F ? std::string(1, c) : "\\x" + std::to_string(c);
  return "input \"" + shown + "\", buffer " + std::to_string(g.bufSize) + ", chunk " +
         std::to_string(g.chunk);
}

TEST_F(ReadTest, LinesComeWholeWithEitherLineEndWhateverTheBuffer) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"one", {"one"}}, // a last line without a line end is a line
      {"a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"\n\n\r\n", {"", "", ""}},
      {"a\rb\r\n", {"a\rb"}}, // a CR alone is a character
      {"x\r", {"x\r"}},
      {"\r", {"\r"}},
      {"\r\r\n\r", {"\r", "\r"}},
      {"ab\x1A\ncd\x1A", {"ab\x1A", "cd\x1A"}}, // Ctrl+Z is a byte like any other in a file
      {std::string("a\0b\n\xFF\n", 6), {std::string("a\0b", 3), "\xFF"}},
  };
  for (const Case &c : cases)
    for (Geometry g : kGeometries) {
      SCOPED_TRACE(Trace(c.input, g));
      OpenMemory(c.input, g);
      std::vector<std::string> lines;
      while (!Eof(t) && lines.size() < 10) {
        lines.push_back(ReadShort());
        EXPECT_TRUE(Eoln(t));
        ReadLnEnd(t);
      }
      EXPECT_EQ(lines, c.lines);
      EXPECT_EQ(InOutRes(), 0);
    }
}

TEST_F(ReadTest, CharactersComeOneByOneThenTheEndMark) {
  const std::string input = "a\r\n\x1A\rz";
  for (Geometry g : kGeometries) {
    SCOPED_TRACE(Trace(input, g));
    OpenMemory(input, g);
    std::string got;
    for (size_t i = 0; i < input.size(); ++i) {
      EXPECT_FALSE(Eof(t));
      got += static_cast<char>(ReadChar(t));
    }
    EXPECT_EQ(got, input);
    EXPECT_TRUE(Eof(t));
    EXPECT_EQ(ReadChar(t), EndOfInputChar);
    EXPECT_EQ(ReadChar(t), EndOfInputChar);
    EXPECT_EQ(InOutRes(), 0);
  }
}

TEST_F(ReadTest, ALongLineComesInPiecesAndWholeIntoALargeBuffer) {
  std::string line(600, 'x');
  for (int i = 0; i < 600; ++i)
    line[i] = static_cast<char>('a' + i % 26);
  for (Geometry g : kGeometries) {
    SCOPED_TRACE(Trace("600 letters", g));
    OpenMemory(line + "\r\nnext", g);
    EXPECT_EQ(ReadShort(), line.substr(0, 255));
    EXPECT_EQ(ReadShort(), line.substr(255, 255));
    EXPECT_EQ(ReadShort(), line.substr(510));
    EXPECT_EQ(ReadShort(), "");
    ReadLnEnd(t);
    EXPECT_EQ(ReadShort(), "next");

    OpenMemory(line + "\r\nnext", g);
    std::vector<unsigned char> big(1000, '#');
    EXPECT_EQ(ReadString(t, big.data(), 599), 599);
    EXPECT_EQ(ReadString(t, big.data() + 599, 400), 1);
    EXPECT_EQ(std::string(big.begin(), big.begin() + 600), line);
    EXPECT_EQ(big[999], '#'); // nothing past the capacity
    EXPECT_EQ(ReadString(t, big.data(), 0), 0);
    EXPECT_EQ(Rest(), "\r\nnext");
  }
  // A line of exactly 255 characters leaves only its line end.
  OpenMemory(std::string(255, 'y') + "\r\nz");
  EXPECT_EQ(ReadShort(), std::string(255, 'y'));
  EXPECT_TRUE(Eoln(t));
  EXPECT_EQ(Rest(), "\r\nz");
}

// What a number read stores (or not), the status it leaves, and what is left unread after it.
struct NumberCase {
  const char *input;
  char kind; // 'i' int32, 'I' int64, 'u' uint32, 'U' uint64
  bool stored;
  int64_t value; // as the target type gives it, widened
  const char *rest;
};
const NumberCase kNumbers[] = {
    {"", 'i', false, 0, ""},
    {"  \r\n\t ", 'i', false, 0, ""},
    {"+", 'i', false, 0, ""},
    {"-", 'i', false, 0, ""},
    {"-0", 'i', true, 0, ""},
    {" 42", 'i', true, 42, ""},
    {"\r\n\t42\r\n", 'i', true, 42, "\r\n"},
    {"+7 8", 'i', true, 7, " 8"},
    {"42abc def", 'i', false, 0, " def"},
    {"4-2\n", 'i', false, 0, "\n"},
    {"--1", 'i', false, 0, ""},
    {"2147483647", 'i', true, 2147483647, ""},
    {"2147483648", 'i', false, 0, ""},
    {"-2147483648", 'i', true, -2147483648LL, ""},
    {"-2147483649", 'i', false, 0, ""},
    {"$7FFFFFFF", 'i', true, 0x7FFFFFFF, ""},
    {"$FFFFFFFF", 'i', false, 0, ""}, // out of range, not wrapped
    {"-$10", 'i', true, -16, ""},
    {"0x1f", 'i', true, 31, ""},
    {"0X1F", 'i', true, 31, ""},
    {"0x", 'i', false, 0, ""},
    {"$", 'i', false, 0, ""},
    {"00x1", 'i', false, 0, ""},
    {"$0x1", 'i', false, 0, ""},
    {"12\r3", 'i', true, 12, "\r3"},
    {"0017", 'i', true, 17, ""},
    {"\xEF\xBC\x91", 'i', false, 0, ""}, // a fullwidth digit one, in UTF-8
    {"9223372036854775807", 'I', true, 9223372036854775807LL, ""},
    {"9223372036854775808", 'I', false, 0, ""},
    {"-9223372036854775808", 'I', true, INT64_MIN, ""},
    {"-9223372036854775809", 'I', false, 0, ""},
    {"99999999999999999999999", 'I', false, 0, ""},
    {"4294967295", 'u', true, 4294967295LL, ""},
    {"4294967296", 'u', false, 0, ""},
    {"-1", 'u', false, 0, ""},
    {"-0", 'u', true, 0, ""},
    {"$ffffffff", 'u', true, 4294967295LL, ""},
    {"18446744073709551615", 'U', true, -1, ""}, // all bits set
    {"18446744073709551616", 'U', false, 0, ""},
    {"0xFFFFFFFFFFFFFFFF", 'U', true, -1, ""},
    {"0x10000000000000000", 'U', false, 0, ""},
};

int64_t ReadAs(TextRec &t, char kind, int64_t sentinel) {
  switch (kind) {
  case 'i': {
    int32_t v = static_cast<int32_t>(sentinel);
    ReadInteger(t, v);
    return v == static_cast<int32_t>(sentinel) ? sentinel : v;
  }
  case 'I': {
    int64_t v = sentinel;
    ReadInteger(t, v);
    return v;
  }
  case 'u': {
    uint32_t v = static_cast<uint32_t>(sentinel);
    ReadUnsigned(t, v);
    return v == static_cast<uint32_t>(sentinel) ? sentinel : v;
  }
  default: {
    uint64_t v = static_cast<uint64_t>(sentinel);
    ReadUnsigned(t, v);
    return static_cast<int64_t>(v);
  }
  }
}

TEST_F(ReadTest, NumbersAreStoredOnlyWhenWellFormedAndInRange) {
  const int64_t sentinel = 0x5A5A5A5A; // no case's value
  for (const NumberCase &c : kNumbers)
    for (Geometry g : kGeometries) {
      SCOPED_TRACE(Trace(c.input, g) + " as " + c.kind);
      OpenMemory(c.input, g);
      int64_t got = ReadAs(t, c.kind, sentinel);
      EXPECT_EQ(InOutRes(), c.stored ? 0 : 106);
      EXPECT_EQ(got, c.stored ? c.value : sentinel);
      InOutRes() = 0;
      EXPECT_EQ(Rest(), c.rest);
    }
}

TEST_F(ReadTest, NumbersAndLinesMix) {
  for (Geometry g : kGeometries) {
    SCOPED_TRACE(Trace("mixed", g));
    OpenMemory("1 -2\t$A \r\n  rest of line\r\n\r\n 7", g);
    int32_t a = 0, b = 0;
    int64_t c = 0;
    ReadInteger(t, a);
    ReadInteger(t, b);
    ReadInteger(t, c);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, -2);
    EXPECT_EQ(c, 10);
    EXPECT_TRUE(SeekEoln(t));
    ReadLnEnd(t);
    EXPECT_EQ(ReadShort(), "  rest of line");
    EXPECT_FALSE(SeekEof(t));
    uint32_t d = 0;
    ReadUnsigned(t, d);
    EXPECT_EQ(d, 7u);
    EXPECT_TRUE(Eof(t));
    EXPECT_EQ(InOutRes(), 0);
  }
}

TEST_F(ReadTest, EndTestsAndWhatTheSeekingOnesSkip) {
  struct Case {
    const char *input;
    bool eof, eoln, seekEoln;
    const char *afterSeekEoln;
    bool seekEof;
    const char *afterSeekEof;
  } cases[] = {
      {"", true, true, true, "", true, ""},
      {"x", false, false, false, "x", false, "x"},
      {"\n", false, true, true, "\n", true, ""},
      {"\r\n", false, true, true, "\r\n", true, ""},
      {"\rx", false, false, false, "\rx", false, "x"}, // a lone CR is no line end
      {" \t\r\n", false, false, true, "\r\n", true, ""},
      {" \t x", false, false, false, "x", false, "x"},
      {"  \r\n \n\t y", false, false, true, "\r\n \n\t y", false, "y"},
      {"\r", false, false, false, "\r", true, ""},
  };
  for (const Case &c : cases)
    for (Geometry g : kGeometries) {
      SCOPED_TRACE(Trace(c.input, g));
      OpenMemory(c.input, g);
      EXPECT_EQ(Eof(t), c.eof);
      EXPECT_EQ(Eoln(t), c.eoln);
      EXPECT_EQ(SeekEoln(t), c.seekEoln);
      EXPECT_EQ(Rest(), c.afterSeekEoln);
      OpenMemory(c.input, g);
      EXPECT_EQ(SeekEof(t), c.seekEof);
      EXPECT_EQ(Rest(), c.afterSeekEof);
      EXPECT_EQ(InOutRes(), 0);
    }
}

// Every reading operation, run once on t; none may change what it reads into when it is refused.
void RunEveryRead(TextRec &t, std::vector<std::string> &changed) {
  ShortString s;
  s[0] = 9;
  ReadString(t, s);
  if (s[0] != 0)
    changed.push_back("ReadString");
  unsigned char bytes[4] = {1, 2, 3, 4};
  if (ReadString(t, bytes, 4) != 0 || bytes[0] != 1)
    changed.push_back("ReadString into a buffer");
  if (ReadChar(t) != EndOfInputChar)
    changed.push_back("ReadChar");
  int32_t i = 5;
  ReadInteger(t, i);
  int64_t l = 5;
  ReadInteger(t, l);
  uint32_t u = 5;
  ReadUnsigned(t, u);
  uint64_t q = 5;
  ReadUnsigned(t, q);
  if (i != 5 || l != 5 || u != 5 || q != 5)
    changed.push_back("a number");
  ReadLnEnd(t);
  if (!Eof(t) || !Eoln(t) || !SeekEof(t) || !SeekEoln(t))
    changed.push_back("an end test");
}

TEST_F(ReadTest, AChannelNotOpenForInputIsRefusedWith104AndASetStatusStays) {
  // Each operation alone on a channel open for output or closed sets 104.
  for (int32_t mode : {ModeOutput, ModeClosed}) {
    SCOPED_TRACE(mode);
    Assign(t, ShortStr("unused.txt").Ptr());
    t.Mode = mode;
    t.BufPos = 3; // bytes waiting for output stay
    using Op = void (*)(TextRec &);
    Op ops[] = {
        [](TextRec &r) { ReadChar(r); },
        [](TextRec &r) {
          ShortString s;
          ReadString(r, s);
        },
        [](TextRec &r) {
          int32_t v;
          ReadInteger(r, v);
        },
        [](TextRec &r) {
          uint64_t v;
          ReadUnsigned(r, v);
        },
        [](TextRec &r) { ReadLnEnd(r); },
        [](TextRec &r) { EXPECT_TRUE(Eof(r)); },
        [](TextRec &r) { EXPECT_TRUE(Eoln(r)); },
        [](TextRec &r) { EXPECT_TRUE(SeekEof(r)); },
        [](TextRec &r) { EXPECT_TRUE(SeekEoln(r)); },
    };
    for (Op op : ops) {
      InOutRes() = 0;
      op(t);
      EXPECT_EQ(InOutRes(), 104);
      EXPECT_EQ(t.BufPos, 3);
    }
    InOutRes() = 0;
    std::vector<std::string> changed;
    RunEveryRead(t, changed);
    EXPECT_EQ(changed, std::vector<std::string>{});
    EXPECT_EQ(InOutRes(), 104);
  }
  t.Mode = ModeClosed;
  // While a status is set, nothing is read and the status stays.
  OpenMemory("12 34\nline\n");
  InOutRes() = 2;
  std::vector<std::string> changed;
  RunEveryRead(t, changed);
  EXPECT_EQ(changed, std::vector<std::string>{});
  EXPECT_EQ(InOutRes(), 2);
  EXPECT_EQ(g_source.Calls, 0);
  InOutRes() = 0;
  EXPECT_EQ(Rest(), "12 34\nline\n");
}

TEST_F(ReadTest, ResetOpensANamedFileOrStandardInput) {
  rtltest::WriteFile("in.txt", "first\r\n-5\r\n");
  Assign(t, Str("in.txt").Ptr());
  Reset(t);
  ASSERT_EQ(InOutRes(), 0);
  EXPECT_EQ(t.Mode, ModeInput);
  EXPECT_EQ(ReadShort(), "first");
  int32_t v = 0;
  ReadInteger(t, v);
  EXPECT_EQ(v, -5);
  EXPECT_FALSE(Eof(t));
  EXPECT_TRUE(SeekEof(t));
  EXPECT_EQ(InOutRes(), 0);
  Close(t);
  EXPECT_TRUE(DeleteFileA("in.txt")); // the handle was released

  Assign(t, ShortStr("missing.txt").Ptr());
  Reset(t);
  EXPECT_EQ(InOutRes(), 2);
  EXPECT_EQ(t.Mode, ModeClosed);
  InOutRes() = 0;

  Assign(t, ShortStr("").Ptr());
  Reset(t);
  EXPECT_EQ(InOutRes(), 0);
  EXPECT_EQ(t.Mode, ModeInput);
  EXPECT_EQ(t.Handle, StdInputHandle);
  t.Mode = ModeClosed;

  // While a status is set Reset does nothing; on a channel open for output it writes the waiting
  // bytes and reopens the file for reading.
  Assign(t, ShortStr("out.txt").Ptr());
  Rewrite(t);
  WriteString(0, t, ShortStr("written 9").Ptr());
  InOutRes() = 7;
  Reset(t);
  EXPECT_EQ(t.Mode, ModeOutput);
  InOutRes() = 0;
  Reset(t);
  EXPECT_EQ(t.Mode, ModeInput);
  EXPECT_EQ(ReadShort(), "written 9");
}

TEST_F(ReadTest, AFailedOsReadGivesItsMappedStatusAndAPipeWhoseWriterWentEnds) {
  HANDLE h = CreateFileA("gone.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(h);
  Assign(t, ShortStr("").Ptr());
  t.Mode = ModeInput;
  t.InOutFunc = FileReadFunc;
  t.Handle = reinterpret_cast<uintptr_t>(h); // closed: ERROR_INVALID_HANDLE
  int32_t v = 3;
  ReadInteger(t, v);
  EXPECT_EQ(InOutRes(), 6); // the read's status, not 106
  EXPECT_EQ(v, 3);
  InOutRes() = 0;
  EXPECT_EQ(ReadShort(), "");
  EXPECT_EQ(InOutRes(), 6);
  InOutRes() = 0;
  t.Mode = ModeClosed;

  HANDLE reader, writer;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  DWORD n;
  ::WriteFile(writer, "12\r\nlast", 8, &n, nullptr);
  CloseHandle(writer);
  Assign(t, ShortStr("").Ptr());
  t.Mode = ModeInput;
  t.InOutFunc = FileReadFunc;
  t.Handle = reinterpret_cast<uintptr_t>(reader);
  ReadInteger(t, v);
  EXPECT_EQ(v, 12);
  ReadLnEnd(t);
  EXPECT_EQ(ReadShort(), "last");
  EXPECT_TRUE(Eof(t));
  EXPECT_EQ(InOutRes(), 0);
  ReadInteger(t, v);
  EXPECT_EQ(InOutRes(), 106); // no number before the end of the input
  InOutRes() = 0;
  CloseHandle(reader);
  t.Mode = ModeClosed;
}

TEST_F(ReadTest, ALargerBufferTakesFewerReadsAndFewerWrites) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text += "line " + std::to_string(i) + "\r\n";
  rtltest::WriteFile("big.txt", text);
  std::vector<unsigned char> big(65536);
  for (bool ownBuffer : {true, false}) {
    SCOPED_TRACE(ownBuffer);
    Assign(t, ShortStr("big.txt").Ptr());
    if (!ownBuffer)
      SetTextBuf(t, big.data(), static_cast<int32_t>(big.size()));
    Reset(t);
    t.InOutFunc = CountingRead;
    g_fileReads = 0;
    std::string got;
    while (!Eof(t)) {
      got += ReadShort() + "\r\n";
      ReadLnEnd(t);
    }
    EXPECT_EQ(got, text);
    size_t blocks = (text.size() + (ownBuffer ? 255 : 65535)) / (ownBuffer ? 256 : 65536);
    EXPECT_EQ(g_fileReads, static_cast<int>(blocks) + 1); // the last finds the end
    Close(t);
  }

  // Output: a buffer of 1000 bytes goes to the file 1000 bytes at a time.
  Assign(t, ShortStr("out.txt").Ptr());
  SetTextBuf(t, big.data(), 1000);
  Rewrite(t);
  for (int i = 0; i < 999; ++i)
    WriteString(0, t, ShortStr("x").Ptr());
  EXPECT_EQ(rtltest::FileSize("out.txt"), 0);
  WriteLnEnd(t);
  EXPECT_EQ(t.BufPos, 1001 - 1000);
  EXPECT_EQ(rtltest::FileSize("out.txt"), 1000);
  Close(t);
  EXPECT_EQ(rtltest::ReadFile("out.txt"), std::string(999, 'x') + "\r\n");
}

TEST_F(ReadTest, SetTextBufCarriesWhatTheBufferHoldsOrKeepsTheOldOne) {
  OpenMemory("abcdef\nrest");
  EXPECT_EQ(ReadChar(t), 'a'); // the record's buffer now holds "bcdef\nrest" unread
  unsigned char small[4], larger[32];
  SetTextBuf(t, small, sizeof small); // too small for what is unread: nothing changes
  EXPECT_EQ(t.BufPtr, t.Buffer);
  SetTextBuf(t, larger, sizeof larger);
  EXPECT_EQ(t.BufPtr, larger);
  EXPECT_EQ(t.BufSize, 32);
  EXPECT_EQ(ReadShort(), "bcdef");
  SetTextBuf(t, nullptr, 100); // back to the record's own
  EXPECT_EQ(t.BufPtr, t.Buffer);
  EXPECT_EQ(t.BufSize, 256);
  EXPECT_EQ(Rest(), "\nrest");
  EXPECT_EQ(g_source.Calls, 2); // the one fill, and the one that found the end

  Assign(t, ShortStr("o.txt").Ptr());
  Rewrite(t);
  WriteString(0, t, ShortStr("waiting").Ptr());
  SetTextBuf(t, larger, 1); // under 2 bytes: the record's own, which the bytes stay in
  EXPECT_EQ(t.BufPtr, t.Buffer);
  SetTextBuf(t, larger, sizeof larger);
  EXPECT_EQ(t.BufPos, 7);
  Close(t);
  EXPECT_EQ(rtltest::ReadFile("o.txt"), "waiting");
}

// A character device hands over a line a read, as a console does: a line of Ctrl+Z alone (as
// Wine's console hands it over), or a read that hands over nothing (as Windows' console does for
// such a line), ends its input there, and for good: the channel reads the device no more, where a
// file's end is only where the file ends now. (The NUL device stands in for the console: both are
// character devices.)
TEST_F(ReadTest, OnACharacterDeviceALineOfCtrlZAloneEndsTheInput) {
  HANDLE device = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  const std::string lines = "ab\r\nc\x1A\r\n\x1A\r\nafter\r\n";
  struct Case {
    bool onDevice;
    std::vector<int32_t> chunks; // what each read hands over: a line, or nothing
    std::vector<std::string> lines;
    std::string rest; // what a read after the end still finds
  } cases[] = {
      {true, {4, 4, 3, 7}, {"ab", "c\x1A"}, ""},
      {false, {4, 4, 3, 7}, {"ab", "c\x1A", "\x1A", "after"}, ""},
      {true, {4, 0, 4}, {"ab"}, ""},
      {false, {4, 0, 4}, {"ab"}, "c\x1A\r\n\x1A\r\nafter\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.chunks) + (c.onDevice ? " on the device" : " in a file"));
    OpenMemory(lines, {256, 0});
    std::vector<std::string> read;
    if (c.onDevice)
      t.Handle = reinterpret_cast<uintptr_t>(device);
    for (int32_t chunk : c.chunks) {
      g_source.Chunk = chunk;
      if (Eof(t))
        break;
      read.push_back(ReadShort());
      ReadLnEnd(t);
    }
    EXPECT_EQ(read, c.lines);
    g_source.Chunk = 1 << 30;
    int calls = g_source.Calls;
    EXPECT_EQ(Rest(), c.rest);
    EXPECT_TRUE(Eof(t));
    EXPECT_EQ(ReadShort(), "");
    if (c.onDevice) {
      EXPECT_EQ(g_source.Calls, calls) << "the device was read after its end";
    }
    EXPECT_EQ(InOutRes(), 0);
    t.Handle = UnusedHandle;
  }
  CloseHandle(device);
}

} // namespace
