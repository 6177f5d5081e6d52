// Tests of AnsiString and UnicodeString: the routines, copy on write, code pages, channels, threads.
#include <windows.h>

#include <string>
#include <vector>

#include "env/params.h"
#include "heap/heap.h"
#include "string/strings.h"
#include "testsupport.h"
#include "textin/textin.h"
#include "textrec.h"
#include "threadvars.h"

using namespace rtl;

namespace {

// Built from pointer and length, not from the terminator, so zero characters inside a string stay
// in the comparison; the SetLength test needs that for "abc\0\0".
std::string Std(const AnsiString &s) { return std::string(s.Data(), s.Length()); }
std::wstring Std(const UnicodeString &s) { return std::wstring(s.Data(), s.Length()); }
AnsiString A(const std::string &s) { return ToAnsi(s.data(), static_cast<SizeInt>(s.size())); }
UnicodeString U(const std::wstring &s) {
  return ToUnicode(s.data(), static_cast<SizeInt>(s.size()));
}

// Each test must give back every heap block it took. Strings local to a test body are gone before
// TearDown compares, but a global one has to be emptied by the test itself.
class StringTest : public rtltest::FreshDirTest {
protected:
  void SetUp() override {
    FreshDirTest::SetUp();
    // Taken after the base SetUp and compared before the base TearDown, so that heap use by the
    // directory handling stays out of the difference.
    before_ = GetHeapStatus().InUse;
  }
  void TearDown() override {
    EXPECT_EQ(GetHeapStatus().InUse, before_) << "a string's block left in use";
    FreshDirTest::TearDown();
  }
  uintptr_t before_ = 0;
};

TEST_F(StringTest, TheEmptyStringIsNilAndTheOthersAreZeroTerminated) {
  AnsiString empty;
  EXPECT_EQ(empty.Raw(), nullptr);
  EXPECT_EQ(Length(empty), 0);
  // Raw is null for an empty string, but Data still has to point at a terminator: EXPECT_STREQ
  // tells a null pointer from "".
  EXPECT_STREQ(empty.Data(), "");
  EXPECT_EQ(ToAnsi("").Raw(), nullptr);
  AnsiString s = ToAnsi("abc");
  EXPECT_EQ(Length(s), 3);
  EXPECT_EQ(s.Data()[3], 0);
  SetLength(s, 0);
  EXPECT_EQ(s.Raw(), nullptr);
  UnicodeString u = ToUnicode(L"x");
  Delete(u, 1, 1);
  EXPECT_EQ(u.Raw(), nullptr);
}

TEST_F(StringTest, CopiesShareUntilOneChanges) {
  AnsiString a = ToAnsi("shared text");
  AnsiString b = a;
  EXPECT_EQ(a.Raw(), b.Raw());
  EXPECT_EQ(a.RefCount(), 2);
  // UniqueData must give b a block of its own before the write; a is then the sole holder of the
  // old one, so its count falls from 2 to 1.
  b.UniqueData()[0] = 'S';
  EXPECT_EQ(Std(a), "shared text");
  EXPECT_EQ(Std(b), "Shared text");
  EXPECT_EQ(a.RefCount(), 1);
  // Each kind of change is made while the block is shared: c += leaves a alone, Insert then
  // changes only a, and d shares "shared text!" with c until Delete takes its first 7 characters,
  // leaving "text!".
  AnsiString c = a;
  c += ToAnsi("!");
  Insert(ToAnsi("<"), a, 1);
  AnsiString d = c;
  Delete(d, 1, 7);
  SetLength(c, 3);
  EXPECT_EQ(Std(a), "<shared text");
  EXPECT_EQ(Std(c), "sha");
  EXPECT_EQ(Std(d), "text!");
}

TEST_F(StringTest, ConcatenationAndComparison) {
  AnsiString ab = ToAnsi("ab");
  EXPECT_EQ(Std(ab + ToAnsi("cd")), "abcd");
  EXPECT_EQ((ab + AnsiString()).Raw(), ab.Raw()); // nothing added: the same characters
  AnsiString self = ab;
  // Growing may move the block that is also the source, so the append must not read through a
  // stale pointer. The length doubles each time: "ab", "abab", "abababab".
  self += self; // the text appended lies in the string itself
  self += self;
  EXPECT_EQ(Std(self), "abababab");
  // (a, b, sign of CompareStr): by unsigned character codes, a prefix first.
  struct Case {
    const char *a, *b;
    int sign;
  };
  // "\xE9" against "z" catches a signed comparison: as unsigned codes 233 is above 122, while as a
  // signed char it would be negative and sort first.
  for (const Case &c : {Case{"", "", 0}, Case{"", "a", -1}, Case{"ab", "a", 1},
                        Case{"abc", "abd", -1}, Case{"\xE9", "z", 1}, Case{"same", "same", 0}}) {
    int got = CompareStr(ToAnsi(c.a), ToAnsi(c.b));
    // Reduces the result to -1, 0 or 1, since only the sign of CompareStr is tested, not its size.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " / " << c.b;
    EXPECT_EQ(ToAnsi(c.a) == ToAnsi(c.b), c.sign == 0);
    EXPECT_EQ(ToAnsi(c.a) < ToAnsi(c.b), c.sign < 0);
  }
  // Whole 16-bit units must be compared: byte by byte in memory order, FF would meet 02 first and
  // give the opposite sign.
  EXPECT_LT(CompareStr(ToUnicode(L"\x00FF"), ToUnicode(L"\xFF02")), 0);
}

TEST_F(StringTest, CopyPosInsertDeleteAtTheirEdges) {
  const std::string text = "Hello, world";
  struct CopyCase {
    SizeInt index, count;
    const char *want;
  };
  // An index below 1 counts as 1 without shortening the count, so (0, 2) gives "He". A count past
  // the end is cut: from 8, 100 becomes the 5 characters of "world".
  for (const CopyCase &c : {CopyCase{1, 5, "Hello"}, CopyCase{8, 100, "world"},
                            CopyCase{0, 2, "He"}, CopyCase{-5, 1, "H"}, CopyCase{12, 1, "d"},
                            CopyCase{13, 1, ""}, CopyCase{3, 0, ""}, CopyCase{3, -1, ""}}) {
    EXPECT_EQ(Std(Copy(A(text), c.index, c.count)), c.want) << c.index << "," << c.count;
    EXPECT_EQ(Std(Copy(U(L"Hello, world"), c.index, c.count)),
              std::wstring(c.want, c.want + strlen(c.want)));
  }
  struct PosCase {
    const char *sub;
    SizeInt offset, want;
  };
  // The result is a position in the whole text, not from the offset: "o" sought from 6 is found at
  // 9. An offset below 1 starts at the front. The INTPTR_MAX rows need a range check that does not
  // overflow when a length is added to the offset.
  for (const PosCase &c :
       {PosCase{"o", 1, 5}, PosCase{"o", 6, 9}, PosCase{"world", 1, 8}, PosCase{"worlds", 1, 0},
        PosCase{"", 1, 0}, PosCase{"H", 2, 0}, PosCase{"d", 12, 12}, PosCase{"x", 1, 0},
        PosCase{"ll", -3, 3}, PosCase{"d", 13, 0}, PosCase{"ld", INTPTR_MAX, 0},
        PosCase{"world", INTPTR_MAX - 3, 0}})
    EXPECT_EQ(Pos(ToAnsi(c.sub), A(text), c.offset), c.want) << c.sub << "@" << c.offset;
  struct EditCase {
    SizeInt index;
    const char *inserted, *deleted; // Insert("<>", text, index); Delete(text, index, 3)
  };
  // Insert clamps its index, 0 to the front and 99 to the end, whereas Delete with an index
  // outside the text removes nothing. Within the text Delete cuts its count: at 12 only the "d" is
  // left to remove.
  for (const EditCase &c :
       {EditCase{1, "<>Hello, world", "lo, world"}, EditCase{0, "<>Hello, world", "Hello, world"},
        EditCase{6, "Hello<>, world", "Helloorld"}, EditCase{12, "Hello, worl<>d", "Hello, worl"},
        EditCase{13, "Hello, world<>", "Hello, world"},
        EditCase{99, "Hello, world<>", "Hello, world"}}) {
    AnsiString s = A(text);
    Insert(ToAnsi("<>"), s, c.index);
    EXPECT_EQ(Std(s), c.inserted) << c.index;
    s = A(text);
    Delete(s, c.index, 3);
    EXPECT_EQ(Std(s), c.deleted) << c.index;
  }
  AnsiString s = A(text);
  // The gap opens after "Hello", in the middle of the source, so the source must still be read as
  // it was before the move.
  Insert(s, s, 6); // the source is the string itself
  EXPECT_EQ(Std(s), "HelloHello, world, world");
}

TEST_F(StringTest, SetLengthKeepsTheFrontAndZeroesTheRest) {
  AnsiString s = ToAnsi("abcdef");
  SetLength(s, 3);
  EXPECT_EQ(Std(s), "abc");
  // Positions 4 and 5 held "d" and "e" before the string shrank, so growing must clear them and
  // not uncover old characters.
  SetLength(s, 5);
  EXPECT_EQ(Std(s), std::string("abc\0\0", 5));
  UnicodeString u;
  SetLength(u, 100000);
  EXPECT_EQ(Length(u), 100000);
  EXPECT_EQ(u.Data()[99999], 0);
  // 100000 characters of 2 bytes and a 2-byte terminator make 200002, plus the StrRec in front of
  // the characters. Rec steps back from the characters to the start of the block, which MemSize
  // needs.
  EXPECT_GE(MemSize(UnicodeString::Rec(u.Raw())), 200002 + sizeof(StrRec));
}

TEST_F(StringTest, AnyLengthBuiltPieceByPiece) {
  AnsiString s;
  std::string want;
  // The numerals 0 to 99999 add up to 488890 characters, so the string must grow many times and
  // keep its front each time.
  for (int i = 0; i < 100000; ++i) {
    AnsiString piece = IntToStr(i);
    s += piece;
    want += std::to_string(i);
  }
  EXPECT_EQ(Std(s), want);
  UnicodeString u;
  for (int i = 0; i < 70000; ++i)
    u += static_cast<wchar_t>(0x4E00 + i % 1000);
  EXPECT_EQ(Length(u), 70000);
  // The subscript counts from 0, unlike the positions of Copy, Insert and Delete, so 69999 is the
  // last character.
  EXPECT_EQ(u[69999], static_cast<wchar_t>(0x4E00 + 69999 % 1000));
}

TEST_F(StringTest, ShortStringsAndIntegers) {
  ShortString shortText;
  // 301 characters go in, but the length byte holds at most 255, so the tail with the "y" is cut
  // off.
  AnsiToShort(A(std::string(300, 'x') + "y"), shortText);
  EXPECT_EQ(shortText[0], 255);
  EXPECT_EQ(shortText[255], 'x');
  EXPECT_EQ(Std(ShortToAnsi(ShortStr("length-prefixed").Ptr())), "length-prefixed");
  // The lowest value is written as a subtraction because its digits alone do not fit a signed
  // 64-bit literal. It also has no positive counterpart, so converting it by plain negation would
  // overflow.
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(42), int64_t(2147483648LL),
                    int64_t(-9223372036854775807LL - 1), int64_t(9223372036854775807LL)}) {
    EXPECT_EQ(Std(IntToStr(v)), std::to_string(v));
    EXPECT_EQ(Std(IntToUStr(v)), std::to_wstring(v));
  }
  // (text, Val's code, value when the code is 0)
  struct ValCase {
    const char *text;
    int32_t code;
    int64_t value;
  };
  // The code is the 1-based position where reading failed: 3 for "42abc", one past the end for
  // "+". On overflow it is the digit that no longer fits, the 19th of 9223372036854775808. The
  // last row is 2 to the 64th, which would wrap to 0 unnoticed.
  for (const ValCase &c :
       {ValCase{"42", 0, 42}, ValCase{" 42", 0, 42}, ValCase{"-0", 0, 0}, ValCase{"+7", 0, 7},
        ValCase{"", 1, 0}, ValCase{"+", 2, 0}, ValCase{"-", 2, 0}, ValCase{"42abc", 3, 0},
        ValCase{"9223372036854775807", 0, 9223372036854775807LL},
        ValCase{"-9223372036854775808", 0, -9223372036854775807LL - 1},
        ValCase{"9223372036854775808", 19, 0}, ValCase{"-9223372036854775809", 20, 0},
        ValCase{"18446744073709551616", 20, 0}}) {
    // Starts at -1 so that a failed Val is seen to store 0 and not merely leave the variable
    // alone.
    int64_t value = -1;
    EXPECT_EQ(Val(ToAnsi(c.text), value), c.code) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  int64_t value = -1;
  EXPECT_EQ(Val(ToUnicode(L"\xFF11\xFF12"), value), 1); // fullwidth digits are not digits
  EXPECT_EQ(Val(ToUnicode(L"-123"), value), 0);
  EXPECT_EQ(value, -123);
}

// The conversions on a table of texts: each row the UTF-16 text, its UTF-8 and its code page 1252
// forms, and the UTF-16 that its UTF-8 gives back.
TEST_F(StringTest, CodePageConversionsOnATableOfTexts) {
  struct Case {
    const char *name;
    std::wstring wide;
    std::string utf8, cp1252;
  };
  const Case cases[] = {
      {"ascii", L"Hello, world!", "Hello, world!", "Hello, world!"},
      {"latin-1", L"caf\x00E9 \x00FC\x00DF", "caf\xC3\xA9 \xC3\xBC\xC3\x9F", "caf\xE9 \xFC\xDF"},
      {"euro in 1252", L"\x20AC", "\xE2\x82\xAC", "\x80"},
      {"cjk", L"\x4E2D\x6587", "\xE4\xB8\xAD\xE6\x96\x87", "??"},
      {"surrogate pair", L"a\xD83D\xDE00z", "a\xF0\x9F\x98\x80z", "a??z"},
      {"best-fit candidates", L"\xFF02x\xFF02 \x0100", "\xEF\xBC\x82x\xEF\xBC\x82 \xC4\x80",
       "?x? ?"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Std(UnicodeToAnsi(U(c.wide), CodePageUtf8)), c.utf8);
    // A character without a place in 1252 becomes one "?" per UTF-16 unit, hence two for a
    // surrogate pair. U+FF02 and U+0100 must not turn into the similar-looking quote and "A" that
    // Windows can substitute.
    EXPECT_EQ(Std(UnicodeToAnsi(U(c.wide), 1252)), c.cp1252);
    EXPECT_EQ(Std(AnsiToUnicode(A(c.utf8), CodePageUtf8)), c.wide);
  }
  // Invalid UTF-8 becomes U+FFFD; a lone surrogate to UTF-8 becomes U+FFFD's bytes.
  struct Invalid {
    std::string utf8;
    std::wstring wide;
  };
  // A sequence cut short gives a single U+FFFD, even for two bytes as in "\xF0\x9F", and the byte
  // that broke it off is kept: "(" survives after "\xC3".
  for (const Invalid &c : {Invalid{"a\xFFz", L"a\xFFFDz"}, Invalid{"\xC3(", L"\xFFFD("},
                           Invalid{"\x80", L"\xFFFD"}, Invalid{"\xF0\x9F", L"\xFFFD"}}) {
    UnicodeString got = AnsiToUnicode(A(c.utf8), CodePageUtf8);
    EXPECT_EQ(Std(got), c.wide) << c.utf8;
  }
  EXPECT_EQ(Std(UnicodeToAnsi(U(L"a\xD800z"), CodePageUtf8)), "a\xEF\xBF\xBDz");
  EXPECT_EQ(Std(AnsiToUnicode(A("caf\xE9"), 1252)), L"caf\x00E9");
  EXPECT_EQ(AnsiToUnicode(AnsiString(), CodePageUtf8).Raw(), nullptr);
  EXPECT_EQ(Std(AnsiToUnicode(A("plain"), CodePageAnsi)), L"plain");
}

TEST_F(StringTest, BothKindsWrittenToAFileChannel) {
  TextRec t;
  Assign(t, ShortStr("strings.txt").Ptr());
  Rewrite(t);
  ASSERT_EQ(InOutRes(), 0);
  uint32_t savedPage = TextCodePage;
  TextCodePage = CodePageUtf8;
  std::string big(1000, 'b');
  WriteString(0, t, A(big));
  WriteString(5, t, ToAnsi("ab"));
  // The width counts characters, not encoded bytes: one character in a field of 4 gets 3 spaces,
  // although it takes 2 bytes in UTF-8.
  WriteString(4, t, ToUnicode(L"\x00E9"));
  WriteString(0, t, ToUnicode(L"\x4E2D\xD83D\xDE00"));
  // The page applies from the next write on, even within a line: the same U+00E9 now comes out as
  // the single byte E9, and what was written before stays UTF-8.
  TextCodePage = 1252;
  WriteString(0, t, ToUnicode(L"\x00E9\xFF02"));
  TextCodePage = savedPage;
  WriteLnEnd(t);
  Close(t);
  ASSERT_EQ(InOutRes(), 0);
  EXPECT_EQ(rtltest::ReadFile("strings.txt"),
            big + "   ab   \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xE9?\r\n");
}

TEST_F(StringTest, WritesDoNothingWhileTheStatusIsSet) {
  TextRec t;
  Assign(t, ShortStr("status.txt").Ptr());
  Rewrite(t);
  InOutRes() = 101;
  WriteString(0, t, ToAnsi("lost"));
  WriteString(0, t, ToUnicode(L"lost"));
  InOutRes() = 0;
  Close(t);
  // Read after Close, which would have written out anything the two calls had left in the buffer.
  EXPECT_EQ(rtltest::ReadFile("status.txt"), "");
  WriteString(0, t, ToUnicode(L"closed")); // not open for output: 103
  EXPECT_EQ(InOutRes(), 103);
  InOutRes() = 0;
}

// Lines of any length read into an AnsiString: longer than every piece the reader takes, exactly a
// piece, empty, a last line without its end, and the end of the input.
TEST_F(StringTest, LinesOfAnyLengthReadIntoAnAnsiString) {
  const std::string longLine(200000, 'L');
  const std::string piece(256, 'p');
  // Both "\r\n" and a lone "\n" end a line. After the 256-character piece, "\n" ends it and the
  // following "\r\n" is an empty line of its own.
  rtltest::WriteFile("lines.txt", longLine + "\r\n" + piece + "\n\r\nshort\nlast");
  TextRec t;
  Assign(t, ShortStr("lines.txt").Ptr());
  Reset(t);
  ASSERT_EQ(InOutRes(), 0);
  std::vector<std::string> lines;
  AnsiString line;
  while (!Eof(t)) {
    ReadString(t, line);
    lines.push_back(Std(line));
    // ReadString stops in front of the line end, so without this step the loop would stay at the
    // same place and never reach the end of the input.
    ReadLnEnd(t);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{longLine, piece, "", "short", "last"}));
  ReadString(t, line);
  EXPECT_EQ(line.Raw(), nullptr); // at the end: ''
  Close(t);
  ReadString(t, line); // not open for input
  EXPECT_EQ(InOutRes(), 104);
  InOutRes() = 0;
}

TEST_F(StringTest, TheArgumentsWhole) {
  ASSERT_GE(ParamCount(), 0);
  // Runs one past the last argument, where the string forms must be empty just as the plain ones
  // are.
  for (int32_t i = 0; i <= ParamCount() + 1; ++i) {
    EXPECT_EQ(Std(ParamAnsiStr(i)), std::string(ParamStr(i))) << i;
    EXPECT_EQ(Std(ParamUnicodeStr(i)), std::wstring(ParamStrW(i))) << i;
  }
  EXPECT_GT(Length(ParamUnicodeStr(0)), 0);
  EXPECT_EQ(ParamAnsiStr(ParamCount() + 1).Raw(), nullptr);
}

// A string handed to many threads at once: each copies it, changes its copy and lets it go.
AnsiString g_shared;
// Nobody assigns g_shared while the threads run, so only its reference count is contended. Every
// tenth round the append must move the copy to its own block. The exit code carries a failure back
// to the test.
DWORD WINAPI UseShared(void *) {
  for (int i = 0; i < 2000; ++i) {
    AnsiString mine = g_shared;
    if (i % 10 == 0) {
      mine += ToAnsi("+");
      if (Length(mine) != Length(g_shared) + 1)
        return 1;
    }
  }
  return 0;
}

TEST_F(StringTest, ReferenceCountsHoldAcrossThreads) {
  g_shared = ToAnsi("handed from thread to thread");
  std::vector<HANDLE> threads;
  for (int i = 0; i < 8; ++i)
    threads.push_back(CreateThread(nullptr, 0, UseShared, nullptr, 0, nullptr));
  for (HANDLE h : threads) {
    WaitForSingleObject(h, INFINITE);
    // A value no thread returns, so a failed GetExitCodeThread cannot pass for success.
    DWORD code = 99;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(h);
  }
  // After 16000 copies only the global holds the text: a lost decrement would leave the count
  // higher, a lost increment could free the block under its users.
  EXPECT_EQ(g_shared.RefCount(), 1);
  // The global outlives the test, so its block is released here, before TearDown compares the
  // heap's use.
  g_shared = AnsiString();
}

} // namespace
