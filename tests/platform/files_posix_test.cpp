#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/wide_text.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testing_support::ReadBytes;
using testing_support::TempDir;
using testing_support::WriteBytes;
using Bytes = std::vector<unsigned char>;

std::wstring W(const std::string& path) { return WidenUtf8(path); }

bool WriteWhole(FileSystem& files, const std::string& path, const Bytes& bytes) {
  auto out = files.OpenWrite(W(path));
  if (!out) return false;
  return out->Write(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()) && out->Commit();
}

TEST(PosixFiles, ReplacesALongerFileWhole) {
  TempDir dir;
  const std::string path = dir.File("out.raw");
  WriteBytes(path, Bytes(1000, 0xEE));
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes(400, 0x11)));
  EXPECT_EQ(ReadBytes(path), Bytes(400, 0x11));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.raw"});
}

TEST(PosixFiles, NothingAppearsBeforeCommit) {
  TempDir dir;
  const std::string path = dir.File("out.raw");
  WriteBytes(path, Bytes(8, 0xEE));
  {
    auto out = RealFiles().OpenWrite(W(path));
    ASSERT_TRUE(out);
    const Bytes fresh(4, 0x22);
    ASSERT_EQ(out->Write(fresh.data(), fresh.size()), 4);
    EXPECT_EQ(ReadBytes(path), Bytes(8, 0xEE));
    // Dropped without Commit, as a run that failed midway does.
  }
  EXPECT_EQ(ReadBytes(path), Bytes(8, 0xEE));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.raw"});
}

TEST(PosixFiles, NewFileGetsTheUsualMode) {
  TempDir dir;
  const std::string path = dir.File("new.raw");
  const mode_t mask = ::umask(022);
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes{1, 2}));
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // not the private mode of the temporary file
}

TEST(PosixFiles, ReplacedFileKeepsItsMode) {
  TempDir dir;
  const std::string path = dir.File("out.raw");
  WriteBytes(path, Bytes(3, 0));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes{9}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(PosixFiles, LinkIsWrittenThroughToItsTarget) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "data");
  const std::string target = dir.File("data/real.raw");
  const std::string link = dir.File("link.raw");
  WriteBytes(target, Bytes(100, 0xEE));
  std::filesystem::create_symlink("data/real.raw", link);
  ASSERT_TRUE(WriteWhole(RealFiles(), link, Bytes{7, 8}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(target), (Bytes{7, 8}));
}

TEST(PosixFiles, DanglingLinkCreatesItsTarget) {
  TempDir dir;
  const std::string link = dir.File("link.raw");
  std::filesystem::create_symlink("later.raw", link);
  ASSERT_TRUE(WriteWhole(RealFiles(), link, Bytes{5}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadBytes(dir.File("later.raw")), Bytes{5});
}

TEST(PosixFiles, LongestFileNameStillWorks) {
  TempDir dir;
  const std::string path = dir.File(std::string(255, 'n'));
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes{1, 2, 3}));
  EXPECT_EQ(ReadBytes(path), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Entries().size(), 1u);
}

TEST(PosixFiles, DeviceIsWrittenDirectlyAndReportsItsFailure) {
  auto out = RealFiles().OpenWrite(L"/dev/full");
  ASSERT_TRUE(out);
  const Bytes bytes(16, 1);
  EXPECT_LT(out->Write(bytes.data(), bytes.size()), 16);
  EXPECT_FALSE(out->Commit());
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

TEST(PosixFiles, DeviceThatTakesEverythingCommits) {
  auto out = RealFiles().OpenWrite(L"/dev/null");
  ASSERT_TRUE(out);
  const Bytes bytes(16, 1);
  EXPECT_EQ(out->Write(bytes.data(), bytes.size()), 16);
  EXPECT_TRUE(out->Commit());
}

TEST(PosixFiles, OutputsThatCannotStart) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "folder");
  struct Row {
    const char* name;
    std::string path;
  } const kRows[] = {
      {"empty_name", ""},
      {"missing_folder", dir.File("absent/out.raw")},
      {"target_is_folder", dir.File("folder")},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(RealFiles().OpenWrite(W(row.path)));
  }
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"folder"});
}

TEST(PosixFiles, WriteProtectedFileStaysUnchanged) {
  if (::geteuid() == 0) GTEST_SKIP() << "write protection does not bind root";
  TempDir dir;
  const std::string path = dir.File("kept.raw");
  WriteBytes(path, Bytes(4, 0xEE));
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_FALSE(RealFiles().OpenWrite(W(path)));
  EXPECT_EQ(ReadBytes(path), Bytes(4, 0xEE));
}

TEST(PosixFiles, InputsThatCannotOpen) {
  TempDir dir;
  EXPECT_FALSE(RealFiles().OpenRead(W(dir.File("absent.raw"))));
  EXPECT_FALSE(RealFiles().OpenRead(W(dir.Path().string())));
  EXPECT_FALSE(RealFiles().OpenRead(L""));
}

TEST(PosixFiles, ReadStopsAtTheEnd) {
  TempDir dir;
  const std::string path = dir.File("in.raw");
  WriteBytes(path, Bytes{1, 2, 3, 4, 5});
  auto in = RealFiles().OpenRead(W(path));
  ASSERT_TRUE(in);
  unsigned char buffer[4] = {};
  EXPECT_EQ(in->Read(buffer, 4), 4);
  EXPECT_EQ(in->Read(buffer, 4), 1);
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(in->Read(buffer, 4), 0);
}

TEST(PosixFiles, NonUtf8NameRoundTrips) {
  TempDir dir;
  const std::string path = dir.File("caf\xe9.raw");
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes{3}));
  EXPECT_EQ(ReadBytes(path), Bytes{3});
  EXPECT_TRUE(RealFiles().OpenRead(W(path)));
}

}  // namespace
}  // namespace platform
