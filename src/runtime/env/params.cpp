// The command-line argument list: built once from the OS's command line, read by index.
#include "params.h"

#include "osenv.h"
#include "rterror.h"

namespace rtl {

namespace {

// The list, with its arrays and texts, in one block of pages: entries 0 to Count - 1 of each array.
struct ArgList {
  int32_t Count;
  wchar_t **Wide;
  char **Narrow;
};

ArgList *volatile Arguments = nullptr;

constexpr int32_t PathUnits = 32768; // the longest path Windows has, with its terminator
constexpr int32_t BytesPerUnit = 4; // no ANSI code page takes more bytes for a UTF-16 unit

// Splits the command line into a new block, the program's path in place of its name; null when the
// OS has no pages for it.
ArgList *BuildArgList() {
  const wchar_t *line = do_getcommandline();
  CommandLineSplit split = SplitCommandLine(line, nullptr, nullptr);
  size_t units = static_cast<size_t>(split.Units) + PathUnits;
  size_t pointers = 2 * (static_cast<size_t>(split.Count) + 1) * sizeof(void *);
  size_t size = sizeof(ArgList) + pointers + units * sizeof(wchar_t) + units * BytesPerUnit;
  // Pages are committed only as they are touched, so the bound for the path and the 8-bit texts costs
  // address space alone.
  unsigned char *block = static_cast<unsigned char *>(do_allocpages(size));
  if (!block)
    return nullptr;
  ArgList *list = reinterpret_cast<ArgList *>(block);
  list->Count = split.Count;
  list->Wide = reinterpret_cast<wchar_t **>(block + sizeof(ArgList));
  list->Narrow = reinterpret_cast<char **>(list->Wide + split.Count + 1);
  wchar_t *path = reinterpret_cast<wchar_t *>(list->Narrow + split.Count + 1);
  SplitCommandLine(line, list->Wide, path + PathUnits);
  do_getmodulepath(path, PathUnits);
  list->Wide[0] = path;
  char *narrow = reinterpret_cast<char *>(path + units);
  int32_t room = static_cast<int32_t>(units * BytesPerUnit);
  for (int32_t i = 0; i < split.Count; ++i) {
    list->Narrow[i] = narrow;
    int32_t n = do_widetoansi(list->Wide[i], narrow, room);
    narrow += n;
    room -= n;
  }
  return list;
}

// The list, built at the first call; of two threads that build it at once, one block stays.
ArgList *Args() {
  if (ArgList *list = Arguments)
    return list;
  ArgList *built = BuildArgList();
  if (!built)
    return nullptr;
  ArgList *other = __sync_val_compare_and_swap(&Arguments, nullptr, built);
  if (!other)
    return built;
  do_freepages(built);
  return other;
}

const wchar_t EmptyWide[1] = {0};
const char EmptyNarrow[1] = {0};

bool InList(const ArgList &list, int32_t index) { return index >= 0 && index < list.Count; }

} // namespace

// Each routine places the error of a missing list at its own call: the frame handed on is its own.

int32_t ParamCount() {
  ArgList *list = Args();
  if (!list)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return list->Count - 1;
}

const char *ParamStr(int32_t index) {
  ArgList *list = Args();
  if (!list)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return InList(*list, index) ? list->Narrow[index] : EmptyNarrow;
}

const wchar_t *ParamStrW(int32_t index) {
  ArgList *list = Args();
  if (!list)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  return InList(*list, index) ? list->Wide[index] : EmptyWide;
}

void ParamStr(int32_t index, ShortString &s) {
  ArgList *list = Args();
  if (!list)
    HandleErrorFrame(203, RTL_OWN_FRAME());
  const char *text = InList(*list, index) ? list->Narrow[index] : EmptyNarrow;
  int32_t length = 0;
  while (length < 255 && text[length] != 0)
    ++length;
  s[0] = static_cast<unsigned char>(length);
  Move(text, s + 1, length);
}

} // namespace rtl
