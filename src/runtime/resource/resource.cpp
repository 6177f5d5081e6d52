// Resources in the executable, by FindResourceW, LoadResource, LockResource and SizeofResource.
#include "resource/resource.h"

#include <windows.h>

#include "startup.h"

namespace rtl {

// The executable's own image: where start-up's resource manager points, or the process's module
// before start-up has run.
static HMODULE ResourceModule() {
  const void *module = ResourceManager.Module;
  return static_cast<HMODULE>(const_cast<void *>(module ? module : GetModuleHandleW(nullptr)));
}

ResourceStatus FindResourceData(const wchar_t *type, const wchar_t *name, ResourceData &data) {
  data = {nullptr, 0};
  HMODULE module = ResourceModule();
  HRSRC found = FindResourceW(module, name, type);
  if (!found)
    return ResourceNotFound;
  HGLOBAL loaded = LoadResource(module, found);
  const void *bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes)
    return ResourceNotFound;
  data = {bytes, SizeofResource(module, found)};
  return ResourceFound;
}

ResourceStatus LoadResStringW(uint32_t id, const wchar_t *&chars, uint32_t &length) {
  chars = nullptr;
  length = 0;
  ResourceData block;
  if (id > 0xFFFFF ||
      FindResourceData(ResourceId(ResourceTypeString),
                       ResourceId(static_cast<uint16_t>(id / 16 + 1)), block) != ResourceFound)
    return ResourceNotFound;
  const auto *p = static_cast<const uint16_t *>(block.Bytes);
  const uint16_t *end = p + block.Size / 2;
  for (uint32_t skip = id % 16; skip > 0 && p < end; --skip)
    p += 1 + *p;
  if (p >= end) // a block cut short: the entry is not in it
    return ResourceNotFound;
  uint32_t count = *p;
  if (count > static_cast<uint32_t>(end - p - 1))
    return ResourceNotFound;
  chars = reinterpret_cast<const wchar_t *>(p + 1);
  length = count;
  return ResourceFound;
}

ResourceStatus LoadResString(uint32_t id, ShortString &result) {
  result[0] = 0;
  const wchar_t *chars;
  uint32_t length;
  if (LoadResStringW(id, chars, length) != ResourceFound)
    return ResourceNotFound;
  if (length == 0)
    return ResourceFound;
  // As many characters as fit into 255 bytes; no best-fit mapping (the UTF-8 code page takes no
  // flags: Windows refuses the call with one).
  DWORD flags = GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  int count = length < 255 ? static_cast<int>(length) : 255;
  while (count > 0 &&
         WideCharToMultiByte(CP_ACP, flags, chars, count, nullptr, 0, nullptr, nullptr) > 255)
    --count;
  int written = WideCharToMultiByte(CP_ACP, flags, chars, count,
                                    reinterpret_cast<char *>(result + 1), 255, nullptr, nullptr);
  result[0] = static_cast<unsigned char>(written);
  return ResourceFound;
}

} // namespace rtl
