// Prints the program's resources: string-table entries, blobs, its version, and what is missing.
#include <windows.h>

#include "resource/resource.h"
#include "resourceids.h"
#include "rterror.h"
#include "string/strings.h"
#include "threadvars.h"

namespace {

rtl::TextRec &Out() { return rtl::CurrentThread().StdOut; }

void Line(const unsigned char *label, const unsigned char *text) {
  rtl::WriteString(0, Out(), label);
  rtl::WriteString(0, Out(), text);
  rtl::WriteLnEnd(Out());
}

// A string-table entry: its text, or "not found".
void PrintString(const unsigned char *label, uint32_t id) {
  static constexpr rtl::ShortStr NotFound("(not found)");
  static constexpr rtl::ShortStr Empty("(empty)");
  rtl::ShortString text;
  if (rtl::LoadResString(id, text) != rtl::ResourceFound)
    Line(label, NotFound.Ptr());
  else
    Line(label, text[0] ? text : Empty.Ptr());
}

// The same entry as the string managers give it: as a UnicodeString (written in UTF-8) and as an
// AnsiString in the ANSI code page (written as its bytes), or "not found".
template <typename String> void PrintManaged(const unsigned char *label, uint32_t id) {
  static constexpr rtl::ShortStr NotFound("(not found)");
  static constexpr rtl::ShortStr Empty("(empty)");
  String text;
  rtl::WriteString(0, Out(), label);
  if (rtl::LoadResString(id, text) != rtl::ResourceFound)
    rtl::WriteString(0, Out(), NotFound.Ptr());
  else if (rtl::Length(text) == 0)
    rtl::WriteString(0, Out(), Empty.Ptr());
  else
    rtl::WriteString(0, Out(), text);
  rtl::WriteLnEnd(Out());
}

// A blob: its size and its bytes as text (at most 255), or "not found".
void PrintBlob(const unsigned char *label, const wchar_t *type, const wchar_t *name) {
  static constexpr rtl::ShortStr NotFound("(not found)");
  static constexpr rtl::ShortStr Bytes(" bytes: ");
  rtl::ResourceData data;
  if (rtl::FindResourceData(type, name, data) != rtl::ResourceFound)
    return Line(label, NotFound.Ptr());
  rtl::ShortString text;
  uint32_t length = data.Size < 255 ? data.Size : 255;
  while (length > 0 && static_cast<const unsigned char *>(data.Bytes)[length - 1] == '\n')
    --length; // the file's line end
  text[0] = static_cast<unsigned char>(length);
  rtl::Move(data.Bytes, text + 1, length);
  rtl::WriteString(0, Out(), label);
  rtl::WriteUnsigned(0, Out(), data.Size);
  rtl::WriteString(0, Out(), Bytes.Ptr());
  rtl::WriteString(0, Out(), text);
  rtl::WriteLnEnd(Out());
}

// The version resource: the file's version and type from its fixed part, which follows the
// resource's header and key ("VS_VERSION_INFO", 40 bytes with both), or "not found".
void PrintVersion() {
  static constexpr rtl::ShortStr Label("VERSION 1: ");
  static constexpr rtl::ShortStr NotFound("(not found)");
  static constexpr rtl::ShortStr Type(", file type ");
  static constexpr rtl::ShortStr Dot(".");
  constexpr uint32_t FixedPart = 40;
  rtl::ResourceData data;
  const VS_FIXEDFILEINFO *info = nullptr;
  if (rtl::FindResourceData(rtl::ResourceId(16), rtl::ResourceId(1), data) == rtl::ResourceFound &&
      data.Size >= FixedPart + sizeof(VS_FIXEDFILEINFO))
    info = reinterpret_cast<const VS_FIXEDFILEINFO *>(
        static_cast<const unsigned char *>(data.Bytes) + FixedPart);
  if (!info || info->dwSignature != VS_FFI_SIGNATURE)
    return Line(Label.Ptr(), NotFound.Ptr());
  rtl::WriteString(0, Out(), Label.Ptr());
  const uint32_t parts[4] = {info->dwFileVersionMS >> 16, info->dwFileVersionMS & 0xFFFF,
                             info->dwFileVersionLS >> 16, info->dwFileVersionLS & 0xFFFF};
  for (int i = 0; i < 4; ++i) {
    if (i > 0)
      rtl::WriteString(0, Out(), Dot.Ptr());
    rtl::WriteUnsigned(0, Out(), parts[i]);
  }
  rtl::WriteString(0, Out(), Type.Ptr());
  rtl::WriteUnsigned(0, Out(), info->dwFileType);
  rtl::WriteLnEnd(Out());
}

} // namespace

void ProgramMain() {
  static constexpr rtl::ShortStr Greeting("string 1: ");
  static constexpr rtl::ShortStr EmptyEntry("string 2: ");
  static constexpr rtl::ShortStr Farewell("string 20: ");
  static constexpr rtl::ShortStr Absent("string 40: ");
  static constexpr rtl::ShortStr Blob("RCDATA 1: ");
  static constexpr rtl::ShortStr Named("TEXT GREETING: ");
  static constexpr rtl::ShortStr Missing("RCDATA 2: ");
  rtl::InitializeUnits();
  PrintString(Greeting.Ptr(), IDS_GREETING);
  PrintString(EmptyEntry.Ptr(), IDS_EMPTY);
  PrintString(Farewell.Ptr(), IDS_FAREWELL);
  PrintString(Absent.Ptr(), IDS_ABSENT);
  static constexpr rtl::ShortStr WideWorld("unicode 3: ");
  static constexpr rtl::ShortStr AnsiWorld("ansi 3: ");
  static constexpr rtl::ShortStr WideEmpty("unicode 2: ");
  static constexpr rtl::ShortStr AnsiEmpty("ansi 2: ");
  static constexpr rtl::ShortStr WideAbsent("unicode 40: ");
  static constexpr rtl::ShortStr AnsiAbsent("ansi 40: ");
  static constexpr rtl::ShortStr CodePage("ANSI code page: ");
  rtl::WriteString(0, Out(), CodePage.Ptr());
  rtl::WriteUnsigned(0, Out(), GetACP());
  rtl::WriteLnEnd(Out());
  rtl::TextCodePage = rtl::CodePageUtf8;
  PrintManaged<rtl::UnicodeString>(WideWorld.Ptr(), IDS_WORLD);
  PrintManaged<rtl::AnsiString>(AnsiWorld.Ptr(), IDS_WORLD);
  PrintManaged<rtl::UnicodeString>(WideEmpty.Ptr(), IDS_EMPTY);
  PrintManaged<rtl::AnsiString>(AnsiEmpty.Ptr(), IDS_EMPTY);
  PrintManaged<rtl::UnicodeString>(WideAbsent.Ptr(), IDS_ABSENT);
  PrintManaged<rtl::AnsiString>(AnsiAbsent.Ptr(), IDS_ABSENT);
  PrintBlob(Blob.Ptr(), rtl::ResourceId(rtl::ResourceTypeRcData), rtl::ResourceId(ID_BLOB));
  PrintBlob(Named.Ptr(), L"TEXT", L"GREETING");
  PrintBlob(Missing.Ptr(), rtl::ResourceId(rtl::ResourceTypeRcData), rtl::ResourceId(2));
  PrintVersion();
  rtl::IOCheck();
  rtl::do_exit();
}
