// 8-bit and 16-bit strings of any length on the heap: AnsiString and UnicodeString and their routines.
#pragma once

#include <stdint.h>

#include "resource/resource.h"
#include "textrec.h"

namespace rtl {

using SizeInt = intptr_t; // a length or position in characters

// In front of a string's characters, in its heap block: the reference count (atomic, so a string
// may pass between threads), the room in characters and the length; after them a zero.
struct StrRec {
  SizeInt RefCount;
  SizeInt Capacity; // characters the block holds, the zero not counted
  SizeInt Length;
};

// A string of Char (char: AnsiString, 8-bit; wchar_t: UnicodeString, UTF-16): the pointer to its
// characters, or null for the empty string. Copies share the characters; a change to a shared
// string copies them first (copy on write). Routines that need memory raise run-time error 203 at
// their caller when there is none, whatever ReturnNilIfGrowHeapFails says.
template <typename Char> class BasicString {
public:
  BasicString() = default;
  BasicString(const BasicString &other) : chars_(other.chars_) { AddRef(chars_); }
  BasicString(BasicString &&other) noexcept : chars_(other.chars_) { other.chars_ = nullptr; }
  ~BasicString() { Release(chars_); }
  BasicString &operator=(const BasicString &other) {
    AddRef(other.chars_);
    Release(chars_);
    chars_ = other.chars_;
    return *this;
  }
  BasicString &operator=(BasicString &&other) noexcept {
    if (this != &other) {
      Release(chars_);
      chars_ = other.chars_;
      other.chars_ = nullptr;
    }
    return *this;
  }

  // The characters, zero-terminated (an empty string gives a zero of static storage).
  const Char *Data() const { return chars_ ? chars_ : &EmptyChar; }
  // The characters of this string alone, to change in place; null for the empty string.
  Char *UniqueData();
  SizeInt Length() const { return chars_ ? Rec(chars_)->Length : 0; }
  SizeInt RefCount() const { return chars_ ? Rec(chars_)->RefCount : 0; }
  Char operator[](SizeInt index) const { return chars_[index]; } // counting from 0

  // Takes count characters from text (which may lie in this string) in place of its own.
  void Assign(const Char *text, SizeInt count);
  void Append(const Char *text, SizeInt count);
  // Inline to the last call, so that an error of Append is placed in the caller.
  __attribute__((always_inline)) BasicString &operator+=(const BasicString &other) {
    Append(other.Data(), other.Length());
    return *this;
  }
  __attribute__((always_inline)) BasicString &operator+=(Char c) {
    Append(&c, 1);
    return *this;
  }
  // The raw pointer, for the routines below.
  Char *&Raw() { return chars_; }

  static StrRec *Rec(Char *chars) {
    return reinterpret_cast<StrRec *>(reinterpret_cast<char *>(chars) - sizeof(StrRec));
  }

  static void AddRef(Char *chars) {
    if (chars)
      __atomic_add_fetch(&Rec(chars)->RefCount, 1, __ATOMIC_RELAXED);
  }
  static void Release(Char *chars) {
    if (chars && __atomic_sub_fetch(&Rec(chars)->RefCount, 1, __ATOMIC_ACQ_REL) == 0)
      Free(chars);
  }

private:
  static void Free(Char *chars);
  static constexpr Char EmptyChar = 0;
  Char *chars_ = nullptr;
};

using AnsiString = BasicString<char>;
using UnicodeString = BasicString<wchar_t>;

// From a zero-terminated text, and from count characters.
AnsiString ToAnsi(const char *text);
AnsiString ToAnsi(const char *text, SizeInt count);
UnicodeString ToUnicode(const wchar_t *text);
UnicodeString ToUnicode(const wchar_t *text, SizeInt count);

template <typename Char> SizeInt Length(const BasicString<Char> &s) { return s.Length(); }

// Concatenation, and comparison by character codes (a shorter string before a longer one that
// begins with it): CompareStr gives a negative number, 0 or a positive one.
template <typename Char>
BasicString<Char> operator+(const BasicString<Char> &a, const BasicString<Char> &b);
template <typename Char> int CompareStr(const BasicString<Char> &a, const BasicString<Char> &b);
template <typename Char> bool operator==(const BasicString<Char> &a, const BasicString<Char> &b) {
  return CompareStr(a, b) == 0;
}
template <typename Char> bool operator<(const BasicString<Char> &a, const BasicString<Char> &b) {
  return CompareStr(a, b) < 0;
}

// Positions count from 1, as in the length-prefixed strings. Copy gives up to count characters
// from index (an index below 1 counts as 1; past the end, or a count of 0 or less, gives ''). Pos
// gives the position of the first sub in s at or after offset, 0 where there is none (or sub is
// ''). Insert puts source in s before index (below 1: at the front; past the end: at the end).
// Delete takes up to count characters from index (nothing for an index outside the string).
// SetLength makes s that long, keeping its first characters (new ones are zeros).
template <typename Char>
BasicString<Char> Copy(const BasicString<Char> &s, SizeInt index, SizeInt count);
template <typename Char>
SizeInt Pos(const BasicString<Char> &sub, const BasicString<Char> &s, SizeInt offset = 1);
template <typename Char>
void Insert(const BasicString<Char> &source, BasicString<Char> &s, SizeInt index);
template <typename Char> void Delete(BasicString<Char> &s, SizeInt index, SizeInt count);
template <typename Char> void SetLength(BasicString<Char> &s, SizeInt length);

// Length-prefixed strings: to one (at most 255 characters: the rest is cut off) and from one. A
// UnicodeString goes through UnicodeToAnsi first.
void AnsiToShort(const AnsiString &s, ShortString &result);
AnsiString ShortToAnsi(const unsigned char *s);

// Integers: the decimal text; and the value of a text of an optional sign and decimal digits,
// with blanks before it, as Val reads it: 0 when the whole text is read, else the position of the
// first character that is not (or of the digit that takes the value out of range), value then 0.
AnsiString IntToStr(int64_t value);
UnicodeString IntToUStr(int64_t value);
template <typename Char> int32_t Val(const BasicString<Char> &s, int64_t &value);

// Code pages: the ANSI code page, UTF-8, and the console's output code page.
constexpr uint32_t CodePageAnsi = 0;
constexpr uint32_t CodePageUtf8 = 65001;
uint32_t ConsoleOutputCodePage();
// The code page in which a UnicodeString reaches a channel that is not a console: the ANSI code
// page unless the program sets another. Process-wide.
extern uint32_t TextCodePage;

// From 8-bit text in a code page to UTF-16: what is not valid in it becomes U+FFFD. From UTF-16 to
// a code page: what the code page lacks becomes '?' (never a look-alike), and to UTF-8 a lone
// surrogate becomes U+FFFD.
UnicodeString AnsiToUnicode(const AnsiString &s, uint32_t codePage);
AnsiString UnicodeToAnsi(const UnicodeString &s, uint32_t codePage);

// To a text channel, with blanks in front up to width characters, as WriteString of a
// length-prefixed string: an AnsiString's bytes as they are; a UnicodeString on a console through
// WriteConsoleW (after the channel's buffered bytes), any character as it is, elsewhere converted
// to TextCodePage.
void WriteString(int32_t width, TextRec &t, const AnsiString &s);
void WriteString(int32_t width, TextRec &t, const UnicodeString &s);

// The rest of the current line of a channel open for input, of any length, into s; the line end is
// not consumed (ReadLnEnd takes it), as with the length-prefixed ReadString. '' at the end of the
// input, while the status is set, and on a channel not open for input (104).
void ReadString(TextRec &t, AnsiString &s);

// Entry id of the string table (LoadResStringW) as a UnicodeString, and as an AnsiString in the
// ANSI code page (what it lacks becomes '?', as UnicodeToAnsi gives it). ResourceNotFound where no
// block holds id, result then ''; an empty entry is found, ''. Inline, so that 203 is placed in the
// caller, as the string routines place it.
__attribute__((always_inline)) inline ResourceStatus LoadResString(uint32_t id,
                                                                   UnicodeString &result) {
  const wchar_t *chars;
  uint32_t length;
  ResourceStatus status = LoadResStringW(id, chars, length);
  result.Assign(chars, static_cast<SizeInt>(length));
  return status;
}
__attribute__((always_inline)) inline ResourceStatus LoadResString(uint32_t id,
                                                                   AnsiString &result) {
  UnicodeString chars;
  ResourceStatus status = LoadResString(id, chars);
  result = UnicodeToAnsi(chars, CodePageAnsi);
  return status;
}

// An argument of the command line, whole (as ParamStr and ParamStrW give it): index 0 the program's
// path, past ParamCount ''.
AnsiString ParamAnsiStr(int32_t index);
UnicodeString ParamUnicodeStr(int32_t index);

} // namespace rtl
