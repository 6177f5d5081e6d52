// 8-bit and 16-bit strings: their blocks on the heap, the routines on them, code pages and channels.
#include "strings.h"

#include <windows.h>

#include "env/params.h"
#include "heap/heap.h"
#include "rterror.h"
#include "textin/textin.h"
#include "threadvars.h"

namespace rtl {

uint32_t TextCodePage = CodePageAnsi;

namespace {

template <typename Char> StrRec *RecOf(Char *chars) { return BasicString<Char>::Rec(chars); }

template <typename Char> constexpr SizeInt MaxCapacity() {
  return static_cast<SizeInt>((~static_cast<uintptr_t>(0) / 4 - sizeof(StrRec)) / sizeof(Char));
}

template <typename Char> uintptr_t BlockBytes(SizeInt capacity) {
  return sizeof(StrRec) + static_cast<uintptr_t>(capacity + 1) * sizeof(Char);
}

// The characters of a block just had, with what its usable size holds as room.
template <typename Char> Char *Adopt(void *block, SizeInt refCount) {
  auto *rec = static_cast<StrRec *>(block);
  rec->RefCount = refCount;
  rec->Capacity = static_cast<SizeInt>((MemSize(block) - sizeof(StrRec)) / sizeof(Char)) - 1;
  return reinterpret_cast<Char *>(rec + 1);
}

// A new block with room for capacity characters and length 0, or null when there is no memory.
template <typename Char> Char *NewChars(SizeInt capacity) {
  if (capacity > MaxCapacity<Char>())
    return nullptr;
  void *block = TryGetMem(BlockBytes<Char>(capacity));
  if (!block)
    return nullptr;
  Char *chars = Adopt<Char>(block, 1);
  RecOf(chars)->Length = 0;
  return chars;
}

template <typename Char> void SetLen(Char *chars, SizeInt length) {
  RecOf(chars)->Length = length;
  chars[length] = 0;
}

template <typename Char> void CopyChars(Char *dest, const Char *src, SizeInt count) {
  if (count > 0)
    __builtin_memmove(dest, src, static_cast<uintptr_t>(count) * sizeof(Char));
}

// Makes s's characters its own with room for capacity (at least 1), keeping its first keep; gives
// false, s unchanged, when there is no memory.
template <typename Char> bool MakeRoom(BasicString<Char> &s, SizeInt keep, SizeInt capacity) {
  Char *&chars = s.Raw();
  if (chars && RecOf(chars)->RefCount == 1) {
    if (RecOf(chars)->Capacity >= capacity)
      return true;
    if (capacity > MaxCapacity<Char>())
      return false;
    void *block = TryReallocMem(RecOf(chars), BlockBytes<Char>(capacity));
    if (!block)
      return false;
    chars = Adopt<Char>(block, 1);
    return true;
  }
  Char *fresh = NewChars<Char>(capacity);
  if (!fresh)
    return false;
  CopyChars(fresh, chars, keep);
  SetLen(fresh, keep);
  BasicString<Char>::Release(chars);
  chars = fresh;
  return true;
}

// The room to take when a string grows by appending: twice as much, so that a string built piece
// by piece is copied a bounded number of times a character.
template <typename Char> SizeInt Grown(SizeInt length, SizeInt needed) {
  if (length > MaxCapacity<Char>() / 2)
    return needed;
  return 2 * length > needed ? 2 * length : needed;
}

uint32_t CodeOf(char c) { return static_cast<unsigned char>(c); }
uint32_t CodeOf(wchar_t c) { return c; }

template <typename Char> SizeInt TextLength(const Char *text) {
  SizeInt n = 0;
  while (text[n])
    ++n;
  return n;
}

} // namespace

template <typename Char> void BasicString<Char>::Free(Char *chars) { FreeMem(Rec(chars)); }

// The routines that need memory raise 203 from their own bodies, so that it is placed at their
// callers.
template <typename Char> Char *BasicString<Char>::UniqueData() {
  SizeInt length = Length();
  if (length && !MakeRoom(*this, length, length))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return chars_;
}

template <typename Char> void BasicString<Char>::Assign(const Char *text, SizeInt count) {
  if (count <= 0) {
    Release(chars_);
    chars_ = nullptr;
    return;
  }
  Char *fresh = NewChars<Char>(count);
  if (!fresh)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  CopyChars(fresh, text, count);
  SetLen(fresh, count);
  Release(chars_);
  chars_ = fresh;
}

// The text may lie in this string: its place is taken again after the block moved.
template <typename Char> void BasicString<Char>::Append(const Char *text, SizeInt count) {
  if (count <= 0)
    return;
  SizeInt length = Length();
  bool inside = chars_ && text >= chars_ && text <= chars_ + length;
  SizeInt offset = inside ? text - chars_ : 0;
  if (!chars_ || RecOf(chars_)->RefCount != 1 || RecOf(chars_)->Capacity < length + count) {
    if (!MakeRoom(*this, length, Grown<Char>(length, length + count)))
      HandleErrorFrame(203, RTL_OWN_FRAME());
    if (inside)
      text = chars_ + offset;
  }
  CopyChars(chars_ + length, text, count);
  SetLen(chars_, length + count);
}

AnsiString ToAnsi(const char *text) { return ToAnsi(text, TextLength(text)); }
UnicodeString ToUnicode(const wchar_t *text) { return ToUnicode(text, TextLength(text)); }

AnsiString ToAnsi(const char *text, SizeInt count) {
  AnsiString s;
  s.Assign(text, count);
  return s;
}

UnicodeString ToUnicode(const wchar_t *text, SizeInt count) {
  UnicodeString s;
  s.Assign(text, count);
  return s;
}

template <typename Char>
BasicString<Char> operator+(const BasicString<Char> &a, const BasicString<Char> &b) {
  if (b.Length() == 0)
    return a;
  if (a.Length() == 0)
    return b;
  BasicString<Char> s;
  Char *chars = NewChars<Char>(a.Length() + b.Length());
  if (!chars)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  CopyChars(chars, a.Data(), a.Length());
  CopyChars(chars + a.Length(), b.Data(), b.Length());
  SetLen(chars, a.Length() + b.Length());
  s.Raw() = chars;
  return s;
}

template <typename Char> int CompareStr(const BasicString<Char> &a, const BasicString<Char> &b) {
  SizeInt la = a.Length(), lb = b.Length();
  SizeInt n = la < lb ? la : lb;
  const Char *x = a.Data(), *y = b.Data();
  for (SizeInt i = 0; i < n; ++i)
    if (x[i] != y[i])
      return CodeOf(x[i]) < CodeOf(y[i]) ? -1 : 1;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

template <typename Char>
BasicString<Char> Copy(const BasicString<Char> &s, SizeInt index, SizeInt count) {
  SizeInt length = s.Length();
  if (index < 1)
    index = 1;
  if (index > length || count <= 0)
    return BasicString<Char>();
  if (count > length - index + 1)
    count = length - index + 1;
  if (count == length)
    return s;
  Char *chars = NewChars<Char>(count);
  if (!chars)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  CopyChars(chars, s.Data() + index - 1, count);
  SetLen(chars, count);
  BasicString<Char> result;
  result.Raw() = chars;
  return result;
}

template <typename Char>
SizeInt Pos(const BasicString<Char> &sub, const BasicString<Char> &s, SizeInt offset) {
  SizeInt n = sub.Length(), length = s.Length();
  if (offset < 1)
    offset = 1;
  if (n == 0)
    return 0;
  const Char *p = sub.Data(), *t = s.Data();
  // The last start is length - n: an offset near the largest would overflow i + n.
  for (SizeInt i = offset - 1; i <= length - n; ++i) {
    if (t[i] != p[0])
      continue;
    SizeInt k = 1;
    while (k < n && t[i + k] == p[k])
      ++k;
    if (k == n)
      return i + 1;
  }
  return 0;
}

// Built into a new block: the source may be s itself.
template <typename Char>
void Insert(const BasicString<Char> &source, BasicString<Char> &s, SizeInt index) {
  SizeInt n = source.Length(), length = s.Length();
  if (n == 0)
    return;
  if (index < 1)
    index = 1;
  if (index > length + 1)
    index = length + 1;
  Char *chars = NewChars<Char>(length + n);
  if (!chars)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  CopyChars(chars, s.Data(), index - 1);
  CopyChars(chars + index - 1, source.Data(), n);
  CopyChars(chars + index - 1 + n, s.Data() + index - 1, length - index + 1);
  SetLen(chars, length + n);
  BasicString<Char>::Release(s.Raw());
  s.Raw() = chars;
}

template <typename Char> void Delete(BasicString<Char> &s, SizeInt index, SizeInt count) {
  SizeInt length = s.Length();
  if (index < 1 || index > length || count <= 0)
    return;
  if (count > length - index + 1)
    count = length - index + 1;
  if (count == length) {
    BasicString<Char>::Release(s.Raw());
    s.Raw() = nullptr;
    return;
  }
  if (!MakeRoom(s, length, length))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  Char *chars = s.Raw();
  CopyChars(chars + index - 1, chars + index - 1 + count, length - index + 1 - count);
  SetLen(chars, length - count);
}

template <typename Char> void SetLength(BasicString<Char> &s, SizeInt length) {
  if (length <= 0) {
    BasicString<Char>::Release(s.Raw());
    s.Raw() = nullptr;
    return;
  }
  SizeInt old = s.Length();
  SizeInt keep = old < length ? old : length;
  if (!MakeRoom(s, keep, length))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  Char *chars = s.Raw();
  for (SizeInt i = keep; i < length; ++i)
    chars[i] = 0;
  SetLen(chars, length);
}

void AnsiToShort(const AnsiString &s, ShortString &result) {
  SizeInt n = s.Length() < 255 ? s.Length() : 255;
  result[0] = static_cast<unsigned char>(n);
  CopyChars(reinterpret_cast<char *>(result + 1), s.Data(), n);
}

AnsiString ShortToAnsi(const unsigned char *s) {
  AnsiString result;
  result.Assign(reinterpret_cast<const char *>(s + 1), s[0]);
  return result;
}

namespace {

// Divides by 10 in 16-bit steps, with 32-bit operations alone (no 64-bit division routine on i386):
// gives the remainder.
uint32_t DivMod10(uint64_t &m) {
  uint64_t quotient = 0;
  uint32_t rest = 0;
  for (int shift = 48; shift >= 0; shift -= 16) {
    uint32_t part = (rest << 16) | static_cast<uint32_t>((m >> shift) & 0xFFFF);
    quotient |= static_cast<uint64_t>(part / 10) << shift;
    rest = part % 10;
  }
  m = quotient;
  return rest;
}

// The decimal digits of value into the end of a buffer of 20: gives the first.
template <typename Char> Char *Digits(int64_t value, Char (&buffer)[20]) {
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  Char *p = buffer + 20;
  do
    *--p = static_cast<Char>('0' + DivMod10(magnitude));
  while (magnitude);
  if (value < 0)
    *--p = '-';
  return p;
}

} // namespace

AnsiString IntToStr(int64_t value) {
  char buffer[20];
  char *first = Digits(value, buffer);
  return ToAnsi(first, buffer + 20 - first);
}

UnicodeString IntToUStr(int64_t value) {
  wchar_t buffer[20];
  wchar_t *first = Digits(value, buffer);
  return ToUnicode(first, buffer + 20 - first);
}

template <typename Char> int32_t Val(const BasicString<Char> &s, int64_t &value) {
  const Char *p = s.Data();
  SizeInt length = s.Length(), i = 0;
  value = 0;
  while (i < length && (p[i] == ' ' || p[i] == '\t'))
    ++i;
  bool negative = i < length && p[i] == '-';
  if (i < length && (p[i] == '-' || p[i] == '+'))
    ++i;
  if (i == length)
    return static_cast<int32_t>(i + 1);
  // The limit's last digit is 7 (8 when negative); the rest of it is the same both ways.
  constexpr uint64_t Tenth = 0x7FFFFFFFFFFFFFFFull / 10;
  uint64_t lastDigit = negative ? 8 : 7;
  uint64_t magnitude = 0;
  for (; i < length; ++i) {
    if (p[i] < '0' || p[i] > '9')
      return static_cast<int32_t>(i + 1);
    uint64_t digit = static_cast<uint64_t>(p[i] - '0');
    if (magnitude > Tenth || (magnitude == Tenth && digit > lastDigit))
      return static_cast<int32_t>(i + 1);
    magnitude = magnitude * 10 + digit;
  }
  value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return 0;
}

uint32_t ConsoleOutputCodePage() { return GetConsoleOutputCP(); }

namespace {

// The code page that a conversion names: the ANSI and OEM code pages by their numbers.
uint32_t Resolved(uint32_t codePage) {
  if (codePage == CP_ACP)
    return GetACP();
  if (codePage == CP_OEMCP)
    return GetOEMCP();
  return codePage;
}

// UTF-8, UTF-7 and the code pages above 50000 take no flags and no default character.
bool TakesNoFlags(uint32_t codePage) { return codePage >= 50000 || codePage == 42; }

// The conversions without an error of their own: false when there is no memory.
bool Widen(const AnsiString &s, uint32_t codePage, UnicodeString &result) {
  result = UnicodeString();
  int length = static_cast<int>(s.Length());
  if (length == 0)
    return true;
  codePage = Resolved(codePage);
  int n = MultiByteToWideChar(codePage, 0, s.Data(), length, nullptr, 0);
  if (n <= 0)
    return true;
  wchar_t *chars = NewChars<wchar_t>(n);
  if (!chars)
    return false;
  n = MultiByteToWideChar(codePage, 0, s.Data(), length, chars, n);
  SetLen(chars, n);
  result.Raw() = chars;
  return true;
}

bool Narrow(const UnicodeString &s, uint32_t codePage, AnsiString &result) {
  result = AnsiString();
  int length = static_cast<int>(s.Length());
  if (length == 0)
    return true;
  codePage = Resolved(codePage);
  bool plain = TakesNoFlags(codePage);
  DWORD flags = plain ? 0 : WC_NO_BEST_FIT_CHARS;
  const char *fallback = plain ? nullptr : "?";
  int n = WideCharToMultiByte(codePage, flags, s.Data(), length, nullptr, 0, fallback, nullptr);
  if (n <= 0)
    return true;
  char *chars = NewChars<char>(n);
  if (!chars)
    return false;
  n = WideCharToMultiByte(codePage, flags, s.Data(), length, chars, n, fallback, nullptr);
  SetLen(chars, n);
  result.Raw() = chars;
  return true;
}

bool IsConsole(uintptr_t handle) {
  DWORD mode;
  return GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

// A channel's status and mode as WriteString tests them: false where nothing is to be written.
bool Writable(TextRec &t) {
  if (InOutRes() != 0)
    return false;
  if (t.Mode != ModeOutput) {
    RefuseWrite(t);
    return false;
  }
  return true;
}

void WriteBytes(TextRec &t, const char *bytes, SizeInt count) {
  while (count > 0) {
    int32_t piece = count > 0x40000000 ? 0x40000000 : static_cast<int32_t>(count);
    WriteBuffer(t, bytes, piece);
    bytes += piece;
    count -= piece;
  }
}

// After the channel's buffered bytes, the characters straight to the console.
void WriteConsoleText(TextRec &t, const wchar_t *text, SizeInt count) {
  if (t.BufPos > 0)
    t.InOutFunc(t);
  while (count > 0 && InOutRes() == 0) {
    DWORD piece = count > 8192 ? 8192 : static_cast<DWORD>(count), written = 0;
    if (!WriteConsoleW(reinterpret_cast<HANDLE>(t.Handle), text, piece, &written, nullptr) ||
        written == 0) {
      InOutRes() = 101;
      return;
    }
    text += written;
    count -= static_cast<SizeInt>(written);
  }
}

} // namespace

UnicodeString AnsiToUnicode(const AnsiString &s, uint32_t codePage) {
  UnicodeString result;
  if (!Widen(s, codePage, result))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return result;
}

AnsiString UnicodeToAnsi(const UnicodeString &s, uint32_t codePage) {
  AnsiString result;
  if (!Narrow(s, codePage, result))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return result;
}

void WriteString(int32_t width, TextRec &t, const AnsiString &s) {
  if (!Writable(t))
    return;
  if (s.Length() < width)
    WriteBlanks(t, width - static_cast<int32_t>(s.Length()));
  WriteBytes(t, s.Data(), s.Length());
}

void WriteString(int32_t width, TextRec &t, const UnicodeString &s) {
  if (!Writable(t))
    return;
  if (s.Length() < width)
    WriteBlanks(t, width - static_cast<int32_t>(s.Length()));
  if (IsConsole(t.Handle))
    return WriteConsoleText(t, s.Data(), s.Length());
  AnsiString bytes;
  if (!Narrow(s, TextCodePage, bytes))
    HandleErrorFrame(203, RTL_OWN_FRAME());
  WriteBytes(t, bytes.Data(), bytes.Length());
}

// The line in pieces that double up to 64 KiB, straight into the string's room, until a piece does
// not fill its room: the line end, or the end of the input, came first.
void ReadString(TextRec &t, AnsiString &s) {
  s = AnsiString();
  SizeInt length = 0;
  for (int32_t piece = 256;; piece = piece < 65536 ? piece * 2 : piece) {
    if (!MakeRoom(s, length, length + piece))
      HandleErrorFrame(203, RTL_OWN_FRAME());
    int32_t got = ReadString(t, reinterpret_cast<unsigned char *>(s.Raw()) + length, piece);
    length += got;
    SetLen(s.Raw(), length);
    if (got < piece)
      break;
  }
  if (length == 0)
    s = AnsiString();
}

namespace {

template <typename Char> Char *CopyOf(const Char *text) {
  SizeInt n = TextLength(text);
  Char *chars = n ? NewChars<Char>(n) : nullptr;
  if (chars) {
    CopyChars(chars, text, n);
    SetLen(chars, n);
  }
  return chars;
}

} // namespace

AnsiString ParamAnsiStr(int32_t index) {
  const char *text = ParamStr(index);
  AnsiString s;
  s.Raw() = CopyOf(text);
  if (*text && !s.Raw())
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return s;
}

UnicodeString ParamUnicodeStr(int32_t index) {
  const wchar_t *text = ParamStrW(index);
  UnicodeString s;
  s.Raw() = CopyOf(text);
  if (*text && !s.Raw())
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return s;
}

// Both kinds of string, from this one file.
#define RTL_STRING_ROUTINES(Char)                                                                  \
  template class BasicString<Char>;                                                                \
  template BasicString<Char> operator+(const BasicString<Char> &, const BasicString<Char> &);      \
  template int CompareStr(const BasicString<Char> &, const BasicString<Char> &);                   \
  template BasicString<Char> Copy(const BasicString<Char> &, SizeInt, SizeInt);                    \
  template SizeInt Pos(const BasicString<Char> &, const BasicString<Char> &, SizeInt);             \
  template void Insert(const BasicString<Char> &, BasicString<Char> &, SizeInt);                   \
  template void Delete(BasicString<Char> &, SizeInt, SizeInt);                                     \
  template void SetLength(BasicString<Char> &, SizeInt);                                           \
  template int32_t Val(const BasicString<Char> &, int64_t &);
RTL_STRING_ROUTINES(char)
RTL_STRING_ROUTINES(wchar_t)

} // namespace rtl
