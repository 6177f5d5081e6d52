// Tests of the text channels and the OS file layer, on real files under Wine.
#include <windows.h>

#include <string>
#include <vector>

#include "testsupport.h"
#include "textrec.h"
#include "threadvars.h"

using namespace rtl;
using rtltest::FileSize;
using rtltest::ReadFile;
using rtltest::Str;

namespace {

// Each line is 13 characters plus a two-byte line end, 15 bytes in all. The block counts below
// rest on that length.
const std::string kLine = "Hello, world!\r\n";

// Records every buffer the in/out slot hands on, then passes it to the file slot.
std::vector<int> g_writes;
void CountingWrite(TextRec &t) {
  // An empty buffer adds no entry, so closing or flushing with nothing pending leaves g_writes as
  // it was.
  if (t.BufPos > 0)
    g_writes.push_back(t.BufPos);
  // The count has to be taken before this call, because the file slot sets BufPos back to 0.
  FileWriteFunc(t);
}

// Notes the channel's state right after the first write that failed.
int g_failedBufPos = -1;
int32_t g_failedErrno = -1;
void WatchedWrite(TextRec &t) {
  FileWriteFunc(t);
  // A negative g_failedBufPos means no failure has been seen yet, so later failures cannot
  // overwrite the first snapshot. A test must set it back to -1 before it uses this slot.
  if (InOutRes() != 0 && g_failedBufPos < 0) {
    g_failedBufPos = t.BufPos;
    g_failedErrno = Errno();
  }
}

int g_flushes;
void CountingFlush(TextRec &) { ++g_flushes; }

// Gives each test one zeroed channel and puts back the process-wide settings afterwards. The
// runtime reports through InOutRes instead of return values, so tests read that status after each
// call and clear it before they provoke the next error.
class ChannelTest : public rtltest::FreshDirTest {
protected:
  void SetUp() override {
    FreshDirTest::SetUp();
    g_writes.clear();
    g_flushes = 0;
    savedStyle_ = DefaultTextLineBreakStyle;
    savedFileMode_ = FileMode;
    savedDenyNone_ = fmShareDenyNoneFlags;
  }
  void TearDown() override {
    DefaultTextLineBreakStyle = savedStyle_;
    FileMode = savedFileMode_;
    fmShareDenyNoneFlags = savedDenyNone_;
    // The status is cleared first because Close does nothing while an earlier failure is pending.
    // Only a channel still in ModeOutput is closed here; a test that leaves a handle behind in
    // another mode has to close it itself.
    InOutRes() = 0;
    if (t.Mode == ModeOutput)
      Close(t);
    FreshDirTest::TearDown();
  }
  // Opens t for output on a new file and counts its OS writes.
  void OpenCounted(const char *name) {
    Assign(t, Str(name).Ptr());
    Rewrite(t);
    // A failed ASSERT returns from this helper only, and the calling test goes on with the channel
    // as it stands.
    ASSERT_EQ(InOutRes(), 0);
    // Rewrite fills the slot with FileWriteFunc, so the counting one can go in only after the
    // open. Another Rewrite or Assign on t removes it again.
    t.InOutFunc = CountingWrite;
  }
  void WriteLine() {
    WriteString(0, t, ShortStr("Hello, world!").Ptr());
    WriteLnEnd(t);
  }
  std::string Buffered() const {
    // The length comes from BufPos, since the buffer has no terminating zero. Bytes already handed
    // to the slot are not included.
    return std::string(reinterpret_cast<const char *>(t.BufPtr), t.BufPos);
  }

  // Zeroed, so Mode is 0 until a test assigns the channel, and TearDown then has nothing to close.
  TextRec t{};
  uint32_t savedStyle_ = 0;
  uint8_t savedFileMode_ = 0;
  uint32_t savedDenyNone_ = 0;
};

HANDLE AsHandle(uintptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Whether this process may open path now, for the access, itself sharing everything.
bool CanOpen(const char *path, DWORD access) {
  // The channel under test usually holds write access. An opener that did not share writing would
  // be refused whatever the channel permits, so sharing everything here leaves the holder's own
  // share mode to decide. A missing file also gives false.
  HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return false;
  CloseHandle(h);
  return true;
}

// Whether a one-byte write through the handle succeeds.
bool Writable(uintptr_t h) {
  DWORD written = 0;
  // Success leaves a "!" in a real file, so a test that probes a live file handle must expect that
  // byte in the contents.
  return ::WriteFile(AsHandle(h), "!", 1, &written, nullptr) && written == 1;
}

// A handle value that was valid and is closed now.
uintptr_t ClosedHandle() {
  // Windows may give the same value to the next handle it creates, so callers must use the result
  // before they open anything else.
  HANDLE h = CreateFileA("closed.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  CloseHandle(h);
  return reinterpret_cast<uintptr_t>(h);
}

TEST_F(ChannelTest, AssignSetsTheClosedDefaults) {
  // Every byte of the record is made dirty first, so the values checked below can only come from
  // Assign and not from a zeroed record.
  FillChar(&t, sizeof t, 0xAB);
  Assign(t, ShortStr("Output.txt").Ptr());
  EXPECT_EQ(t.Mode, ModeClosed);
  EXPECT_EQ(t.Handle, UnusedHandle);
  EXPECT_EQ(t.BufSize, 256);
  EXPECT_EQ(t.BufPos, 0);
  EXPECT_EQ(t.BufEnd, 0);
  EXPECT_EQ(t.BufPtr, t.Buffer);
  EXPECT_EQ(t.OpenFunc, &FileOpenFunc);
  EXPECT_EQ(t.InOutFunc, nullptr);
  EXPECT_EQ(t.FlushFunc, nullptr);
  EXPECT_EQ(t.CloseFunc, nullptr);
  // The line end is stored as a length byte followed by its characters: 2, then CR and LF.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t.LineEnd), 3), std::string("\2\r\n", 3));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t.Name), 11), std::string("Output.txt\0", 11));
}

TEST_F(ChannelTest, AssignStoresLongAndEmptyNamesWhole) {
  // 255 is the longest text a one-byte length can describe. It fills Name up to index 254 and
  // leaves index 255 for the terminating zero.
  std::string longName(255, 'n');
  Assign(t, Str(longName).Ptr());
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t.Name)), longName);
  EXPECT_EQ(t.Name[255], 0);
  Assign(t, ShortStr("").Ptr());
  // The whole field is checked, because the 255 characters of the previous name must not survive
  // behind the empty one.
  for (unsigned char c : t.Name)
    ASSERT_EQ(c, 0);
}

TEST_F(ChannelTest, SeventeenLinesMakeNoWriteAndTheEighteenthMakesOneFullBlock) {
  OpenCounted("Output.txt");
  for (int i = 0; i < 17; ++i)
    WriteLine();
  EXPECT_TRUE(g_writes.empty());
  // 17 lines of 15 bytes make 255, one byte short of the 256-byte buffer.
  EXPECT_EQ(t.BufPos, 255);
  EXPECT_EQ(FileSize("Output.txt"), 0);

  WriteString(0, t, ShortStr("Hello, world!").Ptr());
  // The first of the 13 new characters fills byte 256, the full block goes out, and the other 12
  // start the next one.
  EXPECT_EQ(g_writes, std::vector<int>{256});
  EXPECT_EQ(t.BufPos, 12);
  EXPECT_EQ(InOutRes(), 0);
  std::string expected;
  for (int i = 0; i < 18; ++i)
    expected += kLine;
  Close(t);
  EXPECT_EQ(ReadFile("Output.txt"), expected.substr(0, 256 + 12));
}

TEST_F(ChannelTest, AFullBufferWaitsForTheNextByte) {
  OpenCounted("Output.txt");
  std::string block(256, 'x');
  WriteBuffer(t, block.data(), 256);
  // Filling the buffer exactly does not send it. The write happens only when another byte needs
  // room, here the "y".
  EXPECT_TRUE(g_writes.empty());
  EXPECT_EQ(t.BufPos, 256);
  WriteBuffer(t, "y", 1);
  EXPECT_EQ(g_writes, std::vector<int>{256});
  EXPECT_EQ(Buffered(), "y");
}

TEST_F(ChannelTest, ALongPieceGoesOutInFullBlocks) {
  OpenCounted("Output.txt");
  WriteBuffer(t, "ab", 2);
  std::string piece(600, 'p');
  WriteBuffer(t, piece.data(), 600);
  WriteBlanks(t, 300);
  // After "ab", 254 bytes of the piece complete the first block and 256 more make the second,
  // which leaves 90. Then 166 blanks complete the third, and the other 134 stay in the buffer.
  EXPECT_EQ(g_writes, (std::vector<int>{256, 256, 256}));
  EXPECT_EQ(t.BufPos, 2 + 600 + 300 - 3 * 256);
  Close(t);
  EXPECT_EQ(ReadFile("Output.txt"), "ab" + piece + std::string(300, ' '));
}

TEST_F(ChannelTest, FieldWidthRightAlignsWithoutCutting) {
  struct Case {
    int32_t width;
    int blanks;
  } cases[] = {{20, 7}, {0, 0}, {13, 0}, {-5, 0}, {14, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.width);
    OpenCounted("Output.txt");
    WriteString(c.width, t, ShortStr("Hello, world!").Ptr());
    // The text has 13 characters, so width 20 puts 7 blanks in front. A width of 13 or less, zero
    // and negative ones included, adds none and never shortens the text.
    EXPECT_EQ(Buffered(), std::string(c.blanks, ' ') + "Hello, world!");
    Close(t);
  }
}

TEST_F(ChannelTest, LineEndStyles) {
  struct Case {
    uint32_t style;
    std::string lineEnd;
  } cases[] = {{0, "\n"}, {1, "\r\n"}, {2, "\r"}, {3, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.style);
    DefaultTextLineBreakStyle = c.style;
    OpenCounted("Output.txt");
    // A disk file has no flush slot. This one only counts and does not empty the buffer, so the
    // line can still be inspected after WriteLnEnd has called it.
    t.FlushFunc = CountingFlush; // as a device channel has
    g_flushes = 0;
    WriteString(0, t, ShortStr("ab").Ptr());
    WriteLnEnd(t);
    EXPECT_EQ(Buffered(), "ab" + c.lineEnd);
    // Only the line end flushes, not the text before it, and it does so even for style 3, where no
    // bytes are added.
    EXPECT_EQ(g_flushes, 1);
    Close(t);
  }
}

TEST_F(ChannelTest, WritesAreRefusedOutsideOutputMode) {
  struct Case {
    int32_t mode;
    uint16_t status;
  } cases[] = {{ModeClosed, 103}, {ModeInput, 105}, {ModeInOut, 103}, {ModeAppend, 103}, {0, 103}};
  using Op = void (*)(TextRec &);
  Op ops[] = {[](TextRec &r) { WriteString(0, r, ShortStr("x").Ptr()); }, WriteLnEnd, Flush};
  for (const Case &c : cases) {
    for (Op op : ops) {
      SCOPED_TRACE(c.mode);
      Assign(t, ShortStr("never.txt").Ptr());
      // The mode is forced by hand with no open behind it, so the refusal depends on this field
      // alone. Input mode has its own status, 105; the other modes tried here give 103.
      t.Mode = c.mode;
      InOutRes() = 0;
      op(t);
      EXPECT_EQ(InOutRes(), c.status);
      EXPECT_EQ(t.BufPos, 0);
      // The record started zeroed and no write in this test should reach the buffer, so a nonzero
      // byte would show that text was copied before the mode was checked.
      EXPECT_EQ(t.Buffer[0], 0);
    }
  }
  InOutRes() = 0;
  EXPECT_EQ(FileSize("never.txt"), -1);
}

TEST_F(ChannelTest, OpeningAnUnassignedOrAppendingChannelGives102) {
  TextRec zero{};
  Rewrite(zero);
  EXPECT_EQ(InOutRes(), 102);
  EXPECT_EQ(zero.Mode, 0);
  EXPECT_EQ(zero.Handle, 0u);

  InOutRes() = 0;
  Assign(t, ShortStr("Output.txt").Ptr());
  t.Mode = ModeAppend;
  OpenText(t, ModeOutput);
  EXPECT_EQ(InOutRes(), 102);
  EXPECT_EQ(t.Mode, ModeAppend);

  InOutRes() = 0;
  Assign(t, ShortStr("Output.txt").Ptr());
  OpenText(t, ModeInOut); // the file slot opens no channel for reading and writing
  // A refused mode leaves the channel closed with its slots unset, and no file is created.
  EXPECT_EQ(InOutRes(), 102);
  EXPECT_EQ(t.Mode, ModeClosed);
  EXPECT_EQ(t.InOutFunc, nullptr);
  EXPECT_EQ(FileSize("Output.txt"), -1);
}

TEST_F(ChannelTest, CloseRefusesChannelsThatAreNotOpen) {
  for (int32_t mode : {ModeClosed, ModeInOut, 0}) {
    SCOPED_TRACE(mode);
    Assign(t, ShortStr("x").Ptr());
    t.Mode = mode;
    InOutRes() = 0;
    Close(t);
    EXPECT_EQ(InOutRes(), 103);
    EXPECT_EQ(t.Mode, mode);
  }
}

TEST_F(ChannelTest, TheFirstFailureSticks) {
  OpenCounted("Output.txt");
  WriteString(0, t, ShortStr("kept").Ptr());
  // A copy of the whole record, taken while "kept" is still in the buffer, lets one comparison
  // cover the mode, the handle, the slots and the pending bytes.
  TextRec before = t;
  // With a status already set, each of the next five calls must return without touching the
  // record, the file or the status. Even Close leaves the channel open.
  InOutRes() = 101;
  Rewrite(t);
  WriteString(0, t, ShortStr("dropped").Ptr());
  WriteLnEnd(t);
  Flush(t);
  Close(t);
  EXPECT_EQ(InOutRes(), 101);
  EXPECT_EQ(0, __builtin_memcmp(&before, &t, sizeof t));
  EXPECT_TRUE(g_writes.empty());
}

TEST_F(ChannelTest, AFailedRewriteLeavesItsCodeAndLaterWritesDoNothing) {
  Assign(t, ShortStr("missing-dir/Output.txt").Ptr());
  Rewrite(t);
  EXPECT_EQ(InOutRes(), 3); // ERROR_PATH_NOT_FOUND
  EXPECT_EQ(Errno(), 0);
  EXPECT_EQ(t.Mode, ModeClosed);
  EXPECT_EQ(t.Handle, UnusedHandle);
  // The slots are filled even though the open failed, so a set slot does not mean an open channel.
  // Mode is what tells.
  EXPECT_EQ(t.InOutFunc, &FileWriteFunc);
  EXPECT_EQ(t.CloseFunc, &FileCloseFunc);
  WriteString(0, t, ShortStr("x").Ptr());
  WriteLnEnd(t);
  // A write to a closed channel would give 103, but the writes stop at the pending status, so the
  // original 3 survives.
  EXPECT_EQ(InOutRes(), 3);
  EXPECT_EQ(t.BufPos, 0);
}

TEST_F(ChannelTest, RewriteTruncatesAnExistingFile) {
  rtltest::WriteFile("Output.txt", std::string(1000, 'o'));
  OpenCounted("Output.txt");
  EXPECT_EQ(FileSize("Output.txt"), 0);
  WriteLine();
  Close(t);
  EXPECT_EQ(ReadFile("Output.txt"), kLine);
}

TEST_F(ChannelTest, RewriteOfAnOpenChannelFinishesTheOldFileFirst) {
  OpenCounted("first.txt");
  WriteString(0, t, ShortStr("pending").Ptr());
  // The name is changed in place, 10 characters and a zero, because Assign would throw away the
  // pending bytes and mark the channel closed before Rewrite could finish the old file.
  Move("second.txt", t.Name, 11);
  Rewrite(t);
  ASSERT_EQ(InOutRes(), 0);
  EXPECT_EQ(ReadFile("first.txt"), "pending");
  EXPECT_EQ(rtltest::OpenInChild("first.txt", GENERIC_WRITE), 0u); // the old handle is gone
  EXPECT_EQ(FileSize("second.txt"), 0);
  EXPECT_EQ(t.Mode, ModeOutput);
}

TEST_F(ChannelTest, SlashesBecomeBackslashesInTheOpenedName) {
  ASSERT_TRUE(CreateDirectoryA("sub", nullptr));
  OpenCounted("sub/x/../out.txt");
  // The conversion is made in the record itself, so Name holds the backslashes after the open.
  EXPECT_STREQ(reinterpret_cast<char *>(t.Name), "sub\\x\\..\\out.txt");
  WriteLine();
  Close(t);
  EXPECT_EQ(ReadFile("sub\\out.txt"), kLine);
}

TEST_F(ChannelTest, DoDirSeparatorsFollowsTheSet) {
  unsigned char name[] = "a/b\\c:d/";
  DoDirSeparators(name);
  EXPECT_STREQ(reinterpret_cast<char *>(name), "a\\b\\c:d\\");
  uint8_t saved[32];
  Move(AllowDirectorySeparators, saved, 32);
  // The set holds one bit per character in 32 bytes. ':' is 58, so its bit is number 2 of byte 7.
  AllowDirectorySeparators[':' / 8] |= 1 << (':' % 8);
  // The name was already converted once, so the colon is the only character this second pass can
  // change.
  DoDirSeparators(name);
  Move(saved, AllowDirectorySeparators, 32);
  EXPECT_STREQ(reinterpret_cast<char *>(name), "a\\b\\c\\d\\");
}

TEST_F(ChannelTest, AnEmptyNameTakesTheStandardHandleWithoutAnOpen) {
  uintptr_t saved = StdOutputHandle;
  HANDLE nul = CreateFileA("NUL", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(nul, INVALID_HANDLE_VALUE);
  struct Case {
    uintptr_t handle;
    bool device;
  } cases[] = {{0x4321, false}, // any value, all of its bits:
               {static_cast<uintptr_t>(0xFEDC000012345678ull), false},
               {reinterpret_cast<uintptr_t>(nul), true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.handle);
    StdOutputHandle = c.handle;
    Assign(t, ShortStr("").Ptr());
    Rewrite(t);
    EXPECT_EQ(InOutRes(), 0);
    EXPECT_EQ(Errno(), 0);
    EXPECT_EQ(t.Handle, c.handle);
    EXPECT_EQ(t.Mode, ModeOutput);
    EXPECT_EQ(t.FlushFunc, c.device ? &FileWriteFunc : nullptr);
    // The first two handles are made-up values and the third is closed below. Marking the channel
    // closed by hand keeps TearDown from running Close on such a handle.
    t.Mode = ModeClosed;
  }
  StdOutputHandle = saved;
  CloseHandle(nul);
}

TEST_F(ChannelTest, CloseOnAStandardHandleWritesButKeepsTheHandle) {
  uintptr_t saved = StdOutputHandle;
  OpenCounted("std.txt");
  // Whether a handle counts as standard is decided by its value, so naming the file's own handle
  // here makes Close treat it as one.
  StdOutputHandle = t.Handle;
  WriteString(0, t, ShortStr("tail").Ptr());
  Close(t);
  EXPECT_EQ(InOutRes(), 0);
  EXPECT_EQ(t.Mode, ModeClosed);
  EXPECT_EQ(g_writes, std::vector<int>{4});
  EXPECT_NE(t.Handle, UnusedHandle);
  DWORD written = 0;
  // This succeeds only while the handle is open. Its "!" then follows the "tail" that Close wrote.
  EXPECT_TRUE(::WriteFile(reinterpret_cast<HANDLE>(t.Handle), "!", 1, &written, nullptr));
  CloseHandle(reinterpret_cast<HANDLE>(t.Handle));
  StdOutputHandle = saved;
  EXPECT_EQ(ReadFile("std.txt"), "tail!");
}

TEST_F(ChannelTest, AppendOpensAnExistingFileAtItsEnd) {
  rtltest::WriteFile("log.txt", "abc");
  Assign(t, ShortStr("log.txt").Ptr());
  OpenText(t, ModeAppend);
  ASSERT_EQ(InOutRes(), 0);
  // Append is only a way of opening. Once open, the channel is an ordinary output channel.
  EXPECT_EQ(t.Mode, ModeOutput);
  WriteString(0, t, ShortStr("def").Ptr());
  Close(t);
  EXPECT_EQ(ReadFile("log.txt"), "abcdef");

  Assign(t, ShortStr("absent.txt").Ptr());
  OpenText(t, ModeAppend);
  EXPECT_EQ(InOutRes(), 2); // ERROR_FILE_NOT_FOUND: append creates nothing
  EXPECT_EQ(t.Mode, ModeClosed);
}

TEST_F(ChannelTest, AFailedWriteLeaves101AndDropsTheBytes) {
  rtltest::WriteFile("ro.txt", "");
  Assign(t, ShortStr("ro.txt").Ptr());
  OpenText(t, ModeInput); // a handle that refuses writes
  ASSERT_EQ(InOutRes(), 0);
  // The channel is turned into an output channel over a read-only handle, so the text is buffered
  // normally and the failure comes only when Flush reaches the OS.
  t.Mode = ModeOutput;
  t.InOutFunc = FileWriteFunc;
  WriteString(0, t, ShortStr("lost").Ptr());
  Flush(t);
  EXPECT_EQ(InOutRes(), 101);
  // The bytes are dropped on failure and not kept for another try, while the channel itself stays
  // in output mode.
  EXPECT_EQ(t.BufPos, 0);
  EXPECT_EQ(Errno(), 0);
  EXPECT_EQ(t.Mode, ModeOutput);
  InOutRes() = 0;
  do_close(t.Handle);
  t.Mode = ModeClosed;
}

TEST_F(ChannelTest, ReadingAPipeWhoseWriterHasGoneGivesNothingAndNoStatus) {
  HANDLE reader, writer;
  ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
  DWORD n;
  ::WriteFile(writer, "in", 2, &n, nullptr);
  // The writer must be closed before the reads, or the second one would wait for more data. The
  // two bytes already in the pipe can still be read; after them the broken pipe counts as the end
  // of the input.
  CloseHandle(writer);
  Assign(t, ShortStr("").Ptr());
  t.Handle = reinterpret_cast<uintptr_t>(reader);
  FileReadFunc(t);
  EXPECT_EQ(t.BufEnd, 2);
  FileReadFunc(t);
  EXPECT_EQ(t.BufEnd, 0);
  EXPECT_EQ(t.BufPos, 0);
  EXPECT_EQ(InOutRes(), 0);
  EXPECT_EQ(Errno(), 0);
  CloseHandle(reader);
}

TEST_F(ChannelTest, AHeldFileCannotBeOpenedByAnotherProcess) {
  OpenCounted("Output.txt");
  WriteLine();
  const unsigned long accesses[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  for (unsigned long access : accesses) {
    SCOPED_TRACE(access);
    EXPECT_EQ(rtltest::OpenInChild("Output.txt", access),
              static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
  }
  Close(t);
  EXPECT_EQ(rtltest::OpenInChild("Output.txt", GENERIC_READ), 0u);
}

TEST_F(ChannelTest, CloseReleasesAFileButNeverADevice) {
  rtltest::WriteFile("file.txt", "");
  struct Case {
    const char *name;
    bool device;
  } cases[] = {{"NUL", true}, {"file.txt", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Assign(t, Str(c.name).Ptr());
    Rewrite(t);
    ASSERT_EQ(InOutRes(), 0);
    EXPECT_EQ(t.FlushFunc, c.device ? &FileWriteFunc : nullptr);
    // Close resets the field to UnusedHandle for a device too, so the value is saved here to test
    // whether the handle itself is still open.
    uintptr_t handle = t.Handle;
    Close(t);
    EXPECT_EQ(InOutRes(), 0);
    EXPECT_EQ(t.Handle, UnusedHandle);
    EXPECT_EQ(Writable(handle), c.device); // the device handle still works
    if (c.device)
      CloseHandle(AsHandle(handle));
  }
  EXPECT_EQ(FileSize("file.txt"), 0);
}

TEST_F(ChannelTest, TheOpenedFileIsInheritedByChildProcesses) {
  OpenCounted("Output.txt");
  DWORD flags = 0;
  ASSERT_TRUE(GetHandleInformation(AsHandle(t.Handle), &flags));
  EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  EXPECT_EQ(rtltest::WriteInChild(t.Handle, "child"), 0u); // through the same handle value
  WriteString(0, t, ShortStr("parent").Ptr());
  Close(t);
  // The child inherited the same open file and so shares its position. "parent" waited in the
  // buffer until Close and lands after the child's bytes.
  EXPECT_EQ(ReadFile("Output.txt"), "childparent");
}

TEST_F(ChannelTest, AssignOnAnOpenChannelDropsItsBytesAndKeepsItsHandle) {
  OpenCounted("first.txt");
  WriteString(0, t, ShortStr("dropped").Ptr());
  uintptr_t handle = t.Handle;
  Assign(t, ShortStr("second.txt").Ptr());
  EXPECT_EQ(t.Mode, ModeClosed);
  EXPECT_EQ(t.BufPos, 0);
  EXPECT_EQ(t.Handle, UnusedHandle);
  // Assign writes nothing and closes nothing, so the test keeps the old handle value itself in
  // order to release the file.
  EXPECT_TRUE(g_writes.empty());
  EXPECT_FALSE(CanOpen("first.txt", GENERIC_READ)); // still held, without sharing
  EXPECT_TRUE(Writable(handle));
  CloseHandle(AsHandle(handle));
  EXPECT_EQ(ReadFile("first.txt"), "!");
  EXPECT_EQ(FileSize("second.txt"), -1);
}

TEST_F(ChannelTest, CloseEmptiesTheBufferOfAnInputChannelThatHasRead) {
  rtltest::WriteFile("in.txt", "abc");
  Assign(t, ShortStr("in.txt").Ptr());
  OpenText(t, ModeInput);
  ASSERT_EQ(InOutRes(), 0);
  // Called directly, the slot fills the buffer with the file's three bytes, so Close has both a
  // read position and an end to reset.
  t.InOutFunc(t);
  ASSERT_EQ(t.BufEnd, 3);
  t.BufPos = 2; // two bytes taken
  Close(t);
  EXPECT_EQ(InOutRes(), 0);
  EXPECT_EQ(t.Mode, ModeClosed);
  EXPECT_EQ(t.BufPos, 0);
  EXPECT_EQ(t.BufEnd, 0);
  EXPECT_TRUE(CanOpen("in.txt", GENERIC_WRITE));
}

TEST_F(ChannelTest, ReopeningADeviceChannelOnADiskFileDropsItsFlushSlot) {
  Assign(t, ShortStr("NUL").Ptr());
  Rewrite(t);
  ASSERT_EQ(InOutRes(), 0);
  ASSERT_EQ(t.FlushFunc, &FileWriteFunc);
  uintptr_t device = t.Handle;
  Move("file.txt", t.Name, 9);
  Rewrite(t);
  ASSERT_EQ(InOutRes(), 0);
  CloseHandle(AsHandle(device)); // Close leaves a device open
  // A flush slot left over from the device would send each line to the file at once, and the size
  // check below would fail.
  EXPECT_EQ(t.FlushFunc, nullptr);
  WriteLine();
  EXPECT_EQ(FileSize("file.txt"), 0); // the line waits in the buffer
  Close(t);
  EXPECT_EQ(ReadFile("file.txt"), kLine);
}

TEST_F(ChannelTest, FileModeChoosesWhatOthersMayOpenWhileTheChannelHoldsTheFile) {
  // In these rows 0x50, 0x60 and 0x70 act like 0x10, 0x20 and 0x30. 0x40 without those lower bits
  // shares what denyNone names: 1 reading, 2 writing, 3 both. Plain 0 lets others read, while 1, 2
  // and 0x80 let them do neither.
  struct Case {
    uint8_t fileMode;
    uint32_t denyNone;
    bool read, write;
  } cases[] = {
      {2, 3, false, false},    {0x30, 3, false, true},  {0x70, 3, false, true},
      {0x10, 3, false, false}, {0x50, 3, false, false}, {0, 3, true, false},
      {0x20, 3, true, false},  {0x60, 3, true, false},  {0x40, 3, true, true},
      {0x40, 1, true, false},  {0x42, 2, false, true},  {0x80, 3, false, false},
      {1, 3, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "FileMode " << int(c.fileMode) << ", " << c.denyNone);
    FileMode = c.fileMode;
    fmShareDenyNoneFlags = c.denyNone;
    Assign(t, ShortStr("shared.txt").Ptr());
    Rewrite(t);
    ASSERT_EQ(InOutRes(), 0);
    EXPECT_EQ(CanOpen("shared.txt", GENERIC_READ), c.read);
    EXPECT_EQ(CanOpen("shared.txt", GENERIC_WRITE), c.write);
    Close(t);
  }
}

// OpenText closes an open channel first and opens whatever Close reported: Close refuses a
// channel in ModeInOut (103), which then keeps its old handle and ends closed.
TEST_F(ChannelTest, OpenTextOnAChannelOpenForReading) {
  struct Case {
    uint32_t access; // of the first open
    uint16_t status;
    int32_t mode;
    bool oldHeld;
  } cases[] = {{0, 0, ModeOutput, false}, {2, 103, ModeClosed, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.access);
    rtltest::WriteFile("old.txt", "old");
    Assign(t, ShortStr("old.txt").Ptr());
    do_open(t, t.Name, OpenNoCloseCheck | c.access);
    ASSERT_EQ(InOutRes(), 0);
    ASSERT_EQ(t.Mode, c.access == 0 ? ModeInput : ModeInOut);
    // Assign left this slot null and the open above bypassed OpenText, so it is set by hand for
    // the Close that OpenText makes first.
    t.CloseFunc = FileCloseFunc;
    uintptr_t old = t.Handle;
    Move("new.txt", t.Name, 8);
    OpenText(t, ModeOutput);
    EXPECT_EQ(InOutRes(), c.status);
    EXPECT_EQ(t.Mode, c.mode);
    EXPECT_EQ(FileSize("new.txt"), 0); // created either way
    EXPECT_EQ(CanOpen("old.txt", GENERIC_READ), !c.oldHeld);
    InOutRes() = 0;
    if (c.oldHeld) {
      CloseHandle(AsHandle(old));
      // The second case ends in ModeClosed although the new file is open, and Close would refuse
      // it with 103. Both handles are therefore closed directly, which also lets the files be read
      // and deleted.
      CloseHandle(AsHandle(t.Handle));
    } else {
      Close(t);
    }
    EXPECT_EQ(ReadFile("old.txt"), "old");
    DeleteFileA("new.txt");
  }
}

TEST_F(ChannelTest, AReadThatFailsOtherwiseThanABrokenPipeSetsTheMappedStatus) {
  OpenCounted("w.txt");
  struct Case {
    uintptr_t handle;
    uint16_t status;
  } cases[] = {{t.Handle, 5}, {ClosedHandle(), 6}}; // a write-only handle; a closed one
  for (const Case &c : cases) {
    SCOPED_TRACE(c.status);
    InOutRes() = 0;
    char bytes[8];
    EXPECT_EQ(do_read(c.handle, bytes, sizeof bytes), 0);
    EXPECT_EQ(InOutRes(), c.status);
    EXPECT_EQ(Errno(), 0);
  }
  InOutRes() = 0;
}

TEST_F(ChannelTest, SeekEndGivesTheSizeAndSetsAStatusOnlyWhenTheOsReportsAnError) {
  rtltest::WriteFile("three.txt", "abc");
  HANDLE big = CreateFileA("big.txt", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  LARGE_INTEGER size;
  size.QuadPart = 0xFFFFFFFFll; // the low part of its end looks like a failure
  // Moving the end of the file gives it a length of 4 GiB less one byte without writing any data.
  ASSERT_TRUE(SetFilePointerEx(big, size, nullptr, FILE_BEGIN) && SetEndOfFile(big));
  HANDLE three = CreateFileA("three.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  struct Case {
    HANDLE handle;
    int64_t position;
    uint16_t status; // 77: left as it was
  } cases[] = {{three, 3, 77}, {big, 0xFFFFFFFFll, 77}, {AsHandle(ClosedHandle()), -1, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.position);
    // 77 is a marker: a successful seek must leave the status alone and not clear it to 0.
    InOutRes() = 77;
    int64_t position = do_seekend(reinterpret_cast<uintptr_t>(c.handle));
    // For the closed handle only the status is checked; the position returned on failure is left
    // open.
    if (c.position >= 0) {
      EXPECT_EQ(position, c.position);
    }
    EXPECT_EQ(InOutRes(), c.status);
    EXPECT_EQ(Errno(), 0);
  }
  InOutRes() = 0;
  CloseHandle(big);
  CloseHandle(three);
}

TEST(Errno2InOutRes, MapsOsErrorsToStatusCodes) {
  struct Case {
    int32_t errno_;
    uint16_t status;
  } cases[] = {
      {19, 150}, {31, 162},   {25, 156},       {18, 18},       {33, 33},     {32, 5},
      {145, 5},  {183, 5},    {112, 101},      {2, 2},         {3, 3},       {5, 5},
      {6, 6},    {-1, 65535}, {0x10065, 0x65}, {65536 + 5, 5}, {1234, 1234}, {0, 0},
  };
  // Some codes share a status, such as 32, 145 and 183, which all give 5. Codes without a
  // translation pass through cut to 16 bits, so -1 becomes 65535 and 65541 becomes 5. Errno is
  // cleared each time.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.errno_);
    InOutRes() = 77; // replaced in every case, by 0 too
    Errno() = c.errno_;
    Errno2InOutRes();
    EXPECT_EQ(InOutRes(), c.status);
    EXPECT_EQ(Errno(), 0);
  }
  InOutRes() = 0;
}

// Run as an unprivileged user by the environment tests: root ignores read-only bits.
TEST_F(ChannelTest, ReadOnlyFileGives5AndLeavesTheChannelClosed) {
  if (rtltest::Env("RTL_AS_UNPRIVILEGED").empty())
    GTEST_SKIP() << "needs an unprivileged user (run by env_test.py)";
  rtltest::WriteFile("Output.txt", "old");
  ASSERT_TRUE(SetFileAttributesA("Output.txt", FILE_ATTRIBUTE_READONLY));
  Assign(t, ShortStr("Output.txt").Ptr());
  Rewrite(t);
  EXPECT_EQ(InOutRes(), 5);
  EXPECT_EQ(t.Mode, ModeClosed);
  EXPECT_EQ(t.Handle, UnusedHandle);
  // The refusal comes before any truncation, so the old contents are intact.
  EXPECT_EQ(ReadFile("Output.txt"), "old");
}

// RTL_FULL_DIR names a small filesystem that env_test.py mounted for the test.
TEST_F(ChannelTest, DiskFullGives101WithTheBufferEmptied) {
  std::string full = rtltest::Env("RTL_FULL_DIR");
  if (full.empty())
    GTEST_SKIP() << "needs a small mounted filesystem (run by env_test.py)";
  OpenCounted((full + "\\Output.txt").c_str());
  // This replaces the counting slot, because the buffer and Errno must be seen at the moment of
  // failure, before the rest of the write call runs.
  t.InOutFunc = WatchedWrite;
  g_failedBufPos = -1;
  int lines = 0;
  while (InOutRes() == 0 && lines < 1000000) {
    WriteLine();
    ++lines;
  }
  EXPECT_EQ(InOutRes(), 101);
  EXPECT_EQ(g_failedBufPos, 0);
  EXPECT_EQ(g_failedErrno, 0);
  t.CloseFunc(t); // release the unshared file to read it back; Close does nothing while failed
  t.Mode = ModeClosed;
  long long size = FileSize(full + "\\Output.txt");
  // Data reaches the disk in whole 256-byte blocks, and the block that failed must not leave a
  // part of itself behind.
  EXPECT_EQ(size % 256, 0);
  std::string expected;
  while (expected.size() < static_cast<size_t>(size))
    expected += kLine;
  // The file may end in the middle of a line, so the expected text is built past the size and then
  // cut to it.
  EXPECT_EQ(ReadFile(full + "\\Output.txt"), expected.substr(0, size));
}

// Collects what the in/out slot hands on, with no OS call.
std::string g_sent;
void Collect(TextRec &t) {
  g_sent.append(reinterpret_cast<const char *>(t.BufPtr), t.BufPos);
  // The writers count on the slot to make room, so it has to empty the buffer just as the file
  // slot does.
  t.BufPos = 0;
}

// Texts of every length the copies treat apart (none, 1 to 3 bytes, 4 to 8, 9 to 16, longer) with 0
// to 20 bytes of room left, and line ends of 0 to 3 bytes with 0 to 8: split around a full buffer
// or not, every byte arrives once, in order. The copies store whole words, some past the piece's
// last byte; with the buffer's end 6 bytes inside the record's field, none stores beyond it.
TEST_F(ChannelTest, PiecesOfEveryShortLengthArriveWholeAroundAFullBuffer) {
  constexpr int kSize = 250;
  Assign(t, ShortStr("").Ptr());
  t.Mode = ModeOutput;
  t.InOutFunc = Collect;
  // The last 6 of the field's 256 bytes become a guard zone: they are filled with dots, and any
  // store past the declared end shows up there.
  t.BufSize = kSize;
  auto check = [&](int free, const std::string &piece, auto write) {
    SCOPED_TRACE(testing::Message() << piece.size() << " bytes, room for " << free);
    g_sent.clear();
    FillChar(t.BufPtr, 256, '.');
    t.BufPos = kSize - free;
    write();
    // What was sent plus what is still buffered must be the original dots followed by the piece,
    // wherever the split fell.
    EXPECT_EQ(g_sent + Buffered(), std::string(kSize - free, '.') + piece);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(t.Buffer) + kSize, 256 - kSize),
              std::string(256 - kSize, '.'));
  };
  for (int length = 0; length <= 40; ++length) {
    std::string text;
    for (int i = 0; i < length; ++i)
      text += static_cast<char>('A' + i);
    Str s(text);
    for (int free = 0; free <= 20; ++free)
      check(free, text, [&] { WriteString(0, t, s.Ptr()); });
  }
  for (int length = 0; length <= 3; ++length) {
    std::string lineEnd = std::string("xyz").substr(0, length);
    t.LineEnd[0] = static_cast<unsigned char>(length);
    Move(lineEnd.data(), t.LineEnd + 1, length);
    for (int free = 0; free <= 8; ++free)
      check(free, lineEnd, [&] { WriteLnEnd(t); });
  }
  // A length byte above the field's 3 characters: whatever it sends, nothing lands past the buffer.
  for (int length : {4, 5, 200, 255}) {
    t.LineEnd[0] = static_cast<unsigned char>(length);
    for (int free : {0, 3, 4, length + 3, length + 4}) {
      SCOPED_TRACE(testing::Message() << "length byte " << length << ", room for " << free);
      FillChar(t.BufPtr, 256, '.');
      // With a length byte of 255 the room asked for is 258 or 259, more than the buffer has, so
      // the buffer simply starts empty. With length 5 and room for 9 it starts at 241.
      t.BufPos = free > kSize ? 0 : kSize - free;
      WriteLnEnd(t);
      EXPECT_LE(t.BufPos, kSize);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(t.Buffer) + kSize, 256 - kSize),
                std::string(256 - kSize, '.'));
    }
  }
  EXPECT_EQ(InOutRes(), 0);
  t.Mode = ModeClosed; // no file behind it to close
}

} // namespace

// A thread of a test program gets a block of its own, as in a program on the runtime: its status
// and its standard channels are its own, and its end flushes what it wrote (its file stays open,
// as a thread's channels are the program's to close: the test closes the handle it leaves).
uintptr_t g_threadFile;
DWORD WINAPI WritesThroughItsOwnBlock(void *parameter) {
  ThreadVars &vars = CurrentThread();
  // The parent sets its own status to 7 before starting the thread, so a 0 here shows that the
  // thread does not share it.
  bool own = &vars != &MainThreadVars && vars.InOutRes == 0 && vars.Output.Mode == ModeOutput;
  Assign(vars.Output, static_cast<const Str *>(parameter)->Ptr());
  Rewrite(vars.Output);
  WriteString(0, vars.Output, Str("from the thread").Ptr());
  WriteLnEnd(vars.Output);
  // The channel is deliberately neither flushed nor closed, so the text can reach the file only
  // through the thread's end. The handle goes out through a global for the parent to close.
  g_threadFile = vars.Output.Handle;
  return own && InOutRes() == 0 ? 0 : 1;
}

TEST_F(ChannelTest, AThreadHasABlockOfItsOwnAndItsEndFlushesItsChannels) {
  InOutRes() = 7;
  Str name("thread.txt");
  HANDLE thread = CreateThread(nullptr, 0, WritesThroughItsOwnBlock, &name, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  // The starting value is neither of the thread's results, so a failed query cannot pass for
  // success.
  DWORD code = 99;
  GetExitCodeThread(thread, &code);
  CloseHandle(thread);
  CloseHandle(reinterpret_cast<HANDLE>(g_threadFile)); // held without sharing until then
  std::string written = ReadFile("thread.txt");
  // The thread opened and wrote a channel of its own, and none of that may have changed this
  // thread's status.
  EXPECT_EQ(InOutRes(), 7);
  InOutRes() = 0;
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(written, "from the thread\r\n");
}
