/*
 * Checks the real file layer against Windows' own rules on replacing, sharing and naming files.
 * Apart from the device case, each test makes its own TempDir, prepares files with WriteBytes,
 * then goes through RealFiles() with names widened by W. Writing to an ordinary file has two
 * stages: OpenWrite gives an object that takes the bytes, and the target name changes only when
 * Commit succeeds. The tests therefore look at the target's bytes and often at the folder's
 * entries too, where a leftover temporary would show.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/wide_text.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using Bytes = std::vector<unsigned char>;
using test_support::ReadBytes;
using test_support::TempDir;
using test_support::WriteBytes;

std::wstring W(const std::string& s) { return WidenUtf8(s); }

Bytes Pattern(std::size_t n, unsigned char value) { return Bytes(n, value); }

// Stops at the first step that fails. A short write returns before Commit, so the output is
// destroyed uncommitted.
bool WriteWhole(const std::string& path, const Bytes& bytes) {
  auto out = RealFiles().OpenWrite(W(path));
  if (!out) return false;
  if (out->Write(bytes.data(), bytes.size()) != static_cast<std::int64_t>(bytes.size())) return false;
  return out->Commit();
}

TEST(WindowsFiles, CommitReplacesTheWholeFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.File("out.raw");
  // The old content is longer than the new: writing 400 bytes over it in place, without
  // truncation, would leave 600 old ones behind and fail the comparison.
  WriteBytes(path, Pattern(1000, 0x11));
  ASSERT_TRUE(WriteWhole(path, Pattern(400, 0x22)));
  EXPECT_EQ(ReadBytes(path), Pattern(400, 0x22));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.raw"});
}

TEST(WindowsFiles, UncommittedOutputLeavesTheEarlierFile) {
  TempDir dir;
  const std::string path = dir.File("out.raw");
  WriteBytes(path, Pattern(10, 0x33));
  {
    // The inner scope destroys the output without a commit, so the checks after it see what
    // destruction leaves in the folder.
    auto out = RealFiles().OpenWrite(W(path));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Write("abc", 3), 3);
    // Until the commit the target is untouched.
    EXPECT_EQ(ReadBytes(path), Pattern(10, 0x33));
  }
  EXPECT_EQ(ReadBytes(path), Pattern(10, 0x33));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.raw"});
}

TEST(WindowsFiles, NewFileInAFolderGiven) {
  TempDir dir;
  // Backslashes, forward slashes and a drive-qualified absolute name alike.
  std::string backslashed = dir.File("new.raw");
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  ASSERT_TRUE(WriteWhole(backslashed, Bytes{1, 2, 3}));
  EXPECT_EQ(ReadBytes(dir.File("new.raw")), (Bytes{1, 2, 3}));
}

TEST(WindowsFiles, Refusals) {
  TempDir dir;
  const std::string readOnly = dir.File("protected.raw");
  WriteBytes(readOnly, Bytes{9});
  ASSERT_NE(::SetFileAttributesW(W(readOnly).c_str(), FILE_ATTRIBUTE_READONLY), 0);
  const struct {
    const char* name;
    std::string path;
  } kRows[] = {
      {"folder_as_target", dir.Path().string()},
      {"missing_folder", dir.File("absent\\out.raw")},
      {"read_only_file", readOnly},
      {"empty_name", ""},
  };
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(RealFiles().OpenWrite(W(row.path)));
  }
  // The read-only attribute is dropped afterwards because Windows refuses an ordinary delete of
  // such a file, and the folder is still to be cleaned up.
  EXPECT_EQ(ReadBytes(readOnly), Bytes{9});
  ::SetFileAttributesW(W(readOnly).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(WindowsFiles, ATargetHeldOpenWithoutDeleteSharingFailsTheCommitAndKeepsItsBytes) {
  TempDir dir;
  const std::string path = dir.File("held.raw");
  WriteBytes(path, Pattern(8, 0x44));
  // FILE_SHARE_DELETE is left out on purpose: while this handle is open, Windows lets nobody
  // delete, rename or replace the file. Reading and writing stay shared, so OpenWrite still
  // succeeds and the refusal first shows at Commit.
  HANDLE held = ::CreateFileW(W(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  {
    auto out = RealFiles().OpenWrite(W(path));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->Write("xy", 2), 2);
    EXPECT_FALSE(out->Commit());
  }
  ::CloseHandle(held);
  EXPECT_EQ(ReadBytes(path), Pattern(8, 0x44));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"held.raw"});
}

TEST(WindowsFiles, DeviceIsWrittenDirectly) {
  // NUL is a device that accepts and discards what it is given; it has no folder entry that a
  // finished temporary could replace.
  auto out = RealFiles().OpenWrite(L"NUL");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->Write("abc", 3), 3);
  EXPECT_TRUE(out->Commit());
}

TEST(WindowsFiles, ReadingWhileAnotherHandleWrites) {
  TempDir dir;
  const std::string path = dir.File("cube.raw");
  WriteBytes(path, Bytes{1, 2, 3, 4, 5});
  // Windows checks sharing both ways. This handle permits readers, but OpenRead must itself permit
  // writers, or its open would fail against the write access already granted here.
  HANDLE writer = ::CreateFileW(W(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  auto in = RealFiles().OpenRead(W(path));
  ASSERT_TRUE(in);
  unsigned char buffer[8] = {};
  // Asking for 8 bytes of a 5-byte file gives the short count 5, not a failure.
  EXPECT_EQ(in->Read(buffer, sizeof buffer), 5);
  EXPECT_EQ(Bytes(buffer, buffer + 5), (Bytes{1, 2, 3, 4, 5}));
  ::CloseHandle(writer);
}

TEST(WindowsFiles, ReadRefusals) {
  TempDir dir;
  EXPECT_FALSE(RealFiles().OpenRead(W(dir.File("absent.raw"))));
  EXPECT_FALSE(RealFiles().OpenRead(W(dir.Path().string())));
  EXPECT_FALSE(RealFiles().OpenRead(L""));
}

TEST(WindowsFiles, SameFileUnderOtherSpellings) {
  TempDir dir;
  const std::string path = dir.File("Cube.raw");
  WriteBytes(path, Bytes{1});
  // Holds the same byte as the first file, so a comparison by content would wrongly call the two
  // the same.
  WriteBytes(dir.File("other.raw"), Bytes{1});
  std::string backslashed = path;
  for (char& c : backslashed)
    if (c == '/') c = '\\';
  std::string upper = backslashed;
  // "Cube.raw" is 8 characters, so only the file name changes case and the folder part keeps its
  // spelling.
  upper.replace(upper.size() - 8, 8, "CUBE.RAW");
  EXPECT_TRUE(RealFiles().SameFile(W(path), W(backslashed)));
  EXPECT_TRUE(RealFiles().SameFile(W(path), W(upper)));
  EXPECT_TRUE(RealFiles().SameFile(W(dir.Path().string()), W(dir.Path().string() + "\\.")));
  EXPECT_FALSE(RealFiles().SameFile(W(path), W(dir.File("other.raw"))));
  EXPECT_FALSE(RealFiles().SameFile(W(path), W(dir.File("absent.raw"))));
}

}  // namespace
}  // namespace platform
