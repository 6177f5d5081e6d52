// Resources in the executable: a resource's bytes by type and name, and the entries of its string table.
#pragma once

#include <stdint.h>

#include "textrec.h"

namespace rtl {

// What a lookup found.
enum ResourceStatus : uint8_t {
  ResourceFound,
  ResourceNotFound, // no such resource, or no block of the string table that would hold the entry
};

// A resource's bytes inside the loaded image: read-only, valid while the program runs.
struct ResourceData {
  const void *Bytes;
  uint32_t Size;
};

// A type or a name given by number (MAKEINTRESOURCE), as the resource script gives it.
inline const wchar_t *ResourceId(uint16_t id) {
  return reinterpret_cast<const wchar_t *>(static_cast<uintptr_t>(id));
}
constexpr uint16_t ResourceTypeRcData = 10; // RT_RCDATA
constexpr uint16_t ResourceTypeString = 6; // RT_STRING

// The resource of this type and name in the executable (a type or name is a UTF-16 text, or a
// number by ResourceId). Not found: data is null and 0 bytes.
ResourceStatus FindResourceData(const wchar_t *type, const wchar_t *name, ResourceData &data);

// Entry id of the string table: its UTF-16 characters inside the image and their count. The table
// holds 16 entries a block, each a length and that many characters; an entry that the script does
// not give is one of length 0 in its block, so an empty entry and an absent one look the same where
// their block exists (found, length 0). Not found: no block holds id.
ResourceStatus LoadResStringW(uint32_t id, const wchar_t *&chars, uint32_t &length);

// The same entry as a length-prefixed string in the ANSI code page (characters it lacks become
// '?', the text cut at 255 bytes). Not found: result is empty.
ResourceStatus LoadResString(uint32_t id, ShortString &result);

} // namespace rtl
