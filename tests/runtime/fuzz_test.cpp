// Random inputs for the reading operations and the command-line splitter, each buffer ending at a
// page the program may not touch, so that a read or write one byte too far faults.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "env/params.h"
#include "testsupport.h"
#include "textin/textin.h"
#include "textrec.h"
#include "threadvars.h"

using namespace rtl;

namespace {

// The count of random inputs of each kind (RTL_FUZZ_COUNT) and the seed (RTL_FUZZ_SEED).
unsigned long Setting(const char *name, unsigned long otherwise) {
  // An unset variable gives the default. Text without a leading number becomes 0, and a count of 0
  // runs no inputs.
  std::string value = rtltest::Env(name);
  return value.empty() ? otherwise : std::strtoul(value.c_str(), nullptr, 10);
}
const unsigned long kCount = Setting("RTL_FUZZ_COUNT", 3000);
// Must stay above g_rng, which is seeded from it: initialisation within a source file follows
// declaration order.
const unsigned long kSeed = Setting("RTL_FUZZ_SEED", 20270101);

// Pages whose end is followed by a page without access.
class GuardedPages {
public:
  // Rounds up to whole 4096-byte pages, since protection works by page: 300 becomes 4096, while
  // 65536 stays as it is.
  explicit GuardedPages(size_t size) : size_((size + 4095) & ~size_t(4095)) {
    base_ = static_cast<unsigned char *>(
        VirtualAlloc(nullptr, size_ + 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    // The last argument may not be null, or the call fails and the guard page stays writable.
    VirtualProtect(base_ + size_, 4096, PAGE_NOACCESS, &old);
  }
  ~GuardedPages() { VirtualFree(base_, 0, MEM_RELEASE); }
  // n bytes that end at the guard.
  unsigned char *Last(size_t n) const { return base_ + size_ - n; }

private:
  size_t size_;
  unsigned char *base_;
};

// Both tests draw from this one sequence, so repeating a failure takes the same seed, count and
// choice of tests.
std::mt19937 g_rng(kSeed);
// Gives 0 to n - 1; n must be above zero.
int Below(int n) { return static_cast<int>(g_rng() % static_cast<unsigned>(n)); }

// The input, at the end of its guarded pages, and what the slot has handed over of it.
struct FuzzSource {
  const unsigned char *Bytes;
  int32_t Size;
  int32_t Handed;
} g_in;

// Hands over a random piece, at most the buffer's room: short reads as pipes and consoles give.
void FuzzReadFunc(TextRec &t) {
  int32_t left = g_in.Size - g_in.Handed;
  // Both choices ask for at least one byte, so n is 0 only once the input is used up. The empty
  // buffer this leaves is how the end of input shows.
  int32_t n = std::min(left, Below(3) == 0 ? t.BufSize : 1 + Below(t.BufSize));
  std::memcpy(t.BufPtr, g_in.Bytes + g_in.Handed, n);
  g_in.Handed += n;
  t.BufPos = 0;
  t.BufEnd = n;
}

std::string RandomText(int maxLength) {
  // Weighted towards digits, signs and separators so that number tokens and line ends turn up
  // often; one byte in eight is arbitrary and may be NUL.
  static const char alphabet[] = "0123456789+-$xXaF \t\r\n\x1A";
  std::string s(Below(maxLength + 1), ' ');
  for (char &c : s)
    c = Below(8) == 0 ? static_cast<char>(Below(256)) : alphabet[Below(sizeof alphabet - 1)];
  return s;
}

// The same four characters that Step searches for; the C library's isspace would also accept
// vertical tab and form feed.
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class ReadFuzz : public testing::Test {
protected:
  GuardedPages input_{65536}, buffer_{65536}, dest_{4096};
  TextRec t{};
  std::string text_;

  // Bytes handed over less those still unread in the buffer: with 10 handed over, BufPos 3 and
  // BufEnd 8, 5 are consumed. A refill raises both parts alike and leaves the result unchanged.
  int32_t Consumed() const { return g_in.Handed - (t.BufEnd - t.BufPos); }
  int Next(int32_t at) const { return at < g_in.Size ? g_in.Bytes[at] : -1; }

  void Open() {
    text_ = RandomText(Below(4) == 0 ? 2000 : 300);
    unsigned char *bytes = input_.Last(text_.size());
    std::memcpy(bytes, text_.data(), text_.size());
    g_in = {bytes, static_cast<int32_t>(text_.size()), 0};
    Assign(t, ShortStr("").Ptr());
    // Set after Assign so that these values stand, whatever Assign stored.
    t.Mode = ModeInput;
    t.InOutFunc = FuzzReadFunc;
    // Small buffers make tokens and line ends straddle refills. Two bytes is the least that can
    // hold a CR LF pair, which Eoln must recognise without consuming it.
    static const int32_t sizes[] = {2, 3, 4, 5, 8, 16, 255, 256, 1000};
    int32_t size = Below(2) ? sizes[Below(9)] : 2 + Below(400);
    SetTextBuf(t, buffer_.Last(size), size);
  }

  // One random operation, checked against the input at the position before it.
  void Step() {
    int32_t before = Consumed();
    // Expected results come from text_, the fixture's own copy, not from the record under test.
    std::string left = text_.substr(before);
    int op = Below(12);
    if (op == 0) {
      unsigned char c = ReadChar(t);
      ASSERT_EQ(Consumed(), before + (before < g_in.Size));
      ASSERT_EQ(c, before < g_in.Size ? g_in.Bytes[before] : EndOfInputChar);
    } else if (op == 1 || op == 2) {
      int32_t cap = op == 1 ? 255 : Below(300);
      // A short string needs its length byte plus 255 characters. A cap of 0 points dest at the
      // guard page itself, so that even one written byte faults.
      unsigned char *dest = dest_.Last(op == 1 ? 256 : cap);
      int32_t n;
      if (op == 1) {
        ReadString(t, *reinterpret_cast<ShortString *>(dest));
        n = dest[0];
        ++dest;
      } else {
        n = ReadString(t, dest, cap);
      }
      ASSERT_LE(n, cap);
      ASSERT_EQ(Consumed(), before + n);
      ASSERT_EQ(std::string(reinterpret_cast<char *>(dest), n), left.substr(0, n));
      ASSERT_EQ(left.substr(0, n).find('\n'), std::string::npos);
      // It stops at a line end, the end of the input, or a full destination.
      bool lineEnd = left.compare(n, 1, "\n") == 0 || left.compare(n, 2, "\r\n") == 0;
      // A CR without an LF counts as text. For "ab", CR, LF with room to spare, n is 2 and the
      // pair stays unread.
      ASSERT_TRUE(lineEnd || before + n == g_in.Size || n == cap) << n;
    } else if (op >= 3 && op <= 6) {
      bool stored = ReadNumber(op);
      ASSERT_TRUE(InOutRes() == 0 || InOutRes() == 106) << InOutRes();
      ASSERT_EQ(stored, InOutRes() == 0);
      std::string eaten = left.substr(0, Consumed() - before);
      size_t token = eaten.find_first_not_of(" \t\r\n");
      // Leading whitespace may be eaten, but none after the token has begun: from " 12 7" only "
      // 12" goes.
      ASSERT_TRUE(token == std::string::npos ||
                  eaten.find_first_of(" \t\r\n", token) == std::string::npos);
      // Holds for refused tokens too: the whole token is consumed, so its tail is not read as the
      // next number.
      int next = Next(Consumed());
      ASSERT_TRUE(next < 0 || IsSpace(static_cast<unsigned char>(next)));
      if (stored)
        CheckDecimal(eaten.substr(token), op);
    } else if (op == 7) {
      ReadLnEnd(t);
      size_t lf = left.find('\n');
      // From position 5 with "ab", LF, "cd" left, the LF is at index 2 and reading resumes at 8.
      ASSERT_EQ(Consumed(), lf == std::string::npos ? g_in.Size : before + int32_t(lf) + 1);
    } else if (op == 8) {
      ASSERT_EQ(Eof(t), before == g_in.Size);
      ASSERT_EQ(Eoln(t), left.empty() || left[0] == '\n' || left.compare(0, 2, "\r\n") == 0);
      ASSERT_EQ(Consumed(), before);
    } else if (op == 9 || op == 10) {
      bool result = op == 9 ? SeekEof(t) : SeekEoln(t);
      // SeekEof passes over line ends as well; SeekEoln stops in front of them.
      size_t skip = left.find_first_not_of(op == 9 ? " \t\r\n" : " \t");
      if (skip == std::string::npos)
        skip = left.size();
      ASSERT_EQ(Consumed(), before + int32_t(skip));
      std::string rest = left.substr(skip);
      ASSERT_EQ(result, op == 9
                            ? rest.empty()
                            : rest.empty() || rest[0] == '\n' || rest.compare(0, 2, "\r\n") == 0);
    } else {
      int32_t size = 2 + Below(400);
      unsigned char *moved = buffer_.Last(size); // may overlap the old buffer
      // Taken before the call, which decides by it: 30 unread bytes do not fit a size of 20, so
      // the old buffer remains.
      int32_t unread = t.BufEnd - t.BufPos;
      SetTextBuf(t, moved, size); // kept where the unread bytes do not fit
      ASSERT_EQ(t.BufPtr == moved, unread <= size);
      ASSERT_EQ(Consumed(), before);
    }
    // A refused number leaves 106 behind, which would fail the status checks of later steps.
    InOutRes() = 0;
  }

  bool ReadNumber(int op) {
    int32_t i = 0;
    int64_t l = 0;
    uint32_t u = 0;
    uint64_t q = 0;
    switch (op) {
    case 3:
      ReadInteger(t, i);
      // Sign extension turns -1 into 64 one bits, matching the cast of the strtoll result in
      // CheckDecimal.
      value_ = i;
      break;
    case 4:
      ReadInteger(t, l);
      value_ = static_cast<uint64_t>(l);
      break;
    case 5:
      ReadUnsigned(t, u);
      value_ = u;
      break;
    default:
      ReadUnsigned(t, q);
      value_ = q;
    }
    return InOutRes() == 0;
  }

  // A stored decimal number as the C library reads it, where it is one.
  void CheckDecimal(const std::string &token, int op) {
    size_t digits = token[0] == '+' || token[0] == '-';
    // Tokens with other characters, such as hexadecimal ones, are not compared.
    if (token.find_first_not_of("0123456789", digits) != std::string::npos)
      return;
    // strtoll sets errno on overflow but does not clear it on success.
    errno = 0;
    if (op == 3 || op == 4) {
      long long v = std::strtoll(token.c_str(), nullptr, 10);
      ASSERT_EQ(errno, 0) << token;
      // Compared at 64 bits, so a value cut down to 32 bits would not match.
      ASSERT_EQ(static_cast<uint64_t>(v), value_) << token;
    } else {
      ASSERT_EQ(std::strtoull(token.c_str(), nullptr, 10), value_) << token;
    }
  }

  uint64_t value_ = 0;
};

TEST_F(ReadFuzz, RandomInputsAndOperationsStayInsideTheBuffersAndTheStatedStatuses) {
  for (unsigned long n = 0; n < kCount; ++n) {
    Open();
    int steps = 0;
    // Carries on for a few steps at the end of input to test reading there. The step limit is
    // needed because some operations consume nothing.
    while (!(Eof(t) && Below(4) == 0) && steps < 4 * g_in.Size + 50) {
      // A failed assertion only returns from Step; this wrapper ends the test as well.
      ASSERT_NO_FATAL_FAILURE(Step()) << "input " << n << " seed " << kSeed << " step " << steps;
      ++steps;
    }
    ReadLnEnd(t);
    while (!Eof(t))
      ReadLnEnd(t);
    ASSERT_EQ(Consumed(), g_in.Size) << "input " << n;
    // Step clears the status, so this covers the calls made since the last step: reading at the
    // end is no error.
    ASSERT_EQ(InOutRes(), 0);
  }
}

std::wstring RandomLine(int maxLength) {
  static const wchar_t alphabet[] = L"ab \t\"\\\xFF02\x00E9";
  std::wstring s(Below(maxLength + 1), L' ');
  // The random choice starts at 1, since a NUL would end the line early.
  for (wchar_t &c : s)
    c = Below(10) == 0 ? static_cast<wchar_t>(1 + Below(0xFFFF)) : alphabet[Below(8)];
  return s;
}

// Quotes an argument so that the rules give it back: the rules' inverse.
std::wstring Quote(const std::wstring &arg) {
  // An empty argument needs quotes or it would vanish. Other characters, line feeds and 0xFF02
  // included, go unquoted and so must not split or quote anything.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
    return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    for (; i < arg.size() && arg[i] == L'\\'; ++i)
      ++backslashes;
    if (i == arg.size()) {
      // Doubled because the closing quote follows: one trailing backslash becomes two.
      out.append(2 * backslashes, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Two per backslash and one more to escape the quote: one backslash before a quote becomes
      // three. Elsewhere backslashes stay single.
      out.append(2 * backslashes + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += arg[i];
  }
  return out + L"\"";
}

TEST(SplitFuzz, RandomLinesSplitInsideTheirBuffersAndQuotedArgumentsComeBack) {
  GuardedPages line(65536), args(65536), chars(65536);
  for (unsigned long n = 0; n < kCount; ++n) {
    std::wstring text = RandomLine(Below(8) == 0 ? 3000 : 200);
    wchar_t *at = reinterpret_cast<wchar_t *>(line.Last(2 * (text.size() + 1)));
    std::memcpy(at, text.c_str(), 2 * (text.size() + 1));
    // Null outputs make this a measuring pass; the second pass fills buffers of exactly these
    // sizes, so writing beyond the measure faults.
    CommandLineSplit size = SplitCommandLine(at, nullptr, nullptr);
    ASSERT_GE(size.Count, 1);
    // Splitting may drop characters but adds just one terminator per argument.
    ASSERT_LE(size.Units, static_cast<int32_t>(text.size()) + size.Count);
    wchar_t **argv = reinterpret_cast<wchar_t **>(args.Last(sizeof(wchar_t *) * size.Count));
    wchar_t *units = reinterpret_cast<wchar_t *>(chars.Last(2 * size.Units));
    CommandLineSplit filled = SplitCommandLine(at, argv, units);
    ASSERT_EQ(filled.Count, size.Count);
    ASSERT_EQ(filled.Units, size.Units);
    int32_t total = 0;
    for (int32_t i = 0; i < size.Count; ++i) {
      // Strings lie back to back in order: "a bc" puts them at 0 and 2, 5 units in total.
      ASSERT_EQ(argv[i], units + total);
      total += static_cast<int32_t>(std::wcslen(argv[i])) + 1;
    }
    ASSERT_EQ(total, size.Units);

    // Arguments quoted by the inverse of the rules come back as they were.
    std::vector<std::wstring> expected = {L"prog"};
    std::wstring built = L"prog";
    for (int k = Below(6); k > 0; --k) {
      std::wstring arg = RandomLine(12);
      // Done before the argument is stored and quoted, so both sides of the comparison see the
      // same text.
      std::replace_if(
          arg.begin(), arg.end(), [](wchar_t c) { return c > 0xFF && c != 0xFF02; }, L'z');
      expected.push_back(arg);
      built += L" " + Quote(arg);
    }
    size = SplitCommandLine(built.c_str(), nullptr, nullptr);
    std::vector<wchar_t *> back(size.Count);
    std::vector<wchar_t> backUnits(size.Units);
    SplitCommandLine(built.c_str(), back.data(), backUnits.data());
    ASSERT_EQ(std::vector<std::wstring>(back.begin(), back.end()), expected)
        << "line " << std::string(built.begin(), built.end());
  }
}

} // namespace
