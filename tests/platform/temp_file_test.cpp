#include "platform/temp_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace platform {
namespace {

using test_support::ReadBytes;
using test_support::TempDir;
using test_support::WriteBytes;
using Bytes = std::vector<unsigned char>;

// Suffix sources for the seam: the name someone planted a link at, then a fresh one.
int calls = 0;
std::string PlantedThenFresh() { return ++calls == 1 ? "planted" : "fresh"; }
std::string AlwaysPlanted() {
  ++calls;
  return "planted";
}
std::string NoRandomness() { return {}; }

// The folder open as the writer holds it.
struct Folder {
  explicit Folder(const TempDir& dir) : fd(::open(dir.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() { ::close(fd); }
  int fd;
};

// A link planted at the temporary name must neither be written through nor
// make the writer give up: the writer moves on to another name.
TEST(TempFile, PlantedLinkIsSkippedNotFollowed) {
  struct Row {
    const char* name;
    const char* linkTarget;
  } const kRows[] = {
      {"link_to_existing_file", "victim.raw"},
      {"dangling_link", "absent.raw"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    WriteBytes(dir.File("victim.raw"), Bytes(8, 0xEE));
    std::filesystem::create_symlink(row.linkTarget, dir.File(".out.raw.planted.tmp"));
    calls = 0;
    std::string name;
    const int fd = CreateTempFile(Folder(dir).fd, "out.raw", PlantedThenFresh, 0600, name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(name, ".out.raw.fresh.tmp");
    const std::string path = dir.File(name);
    EXPECT_EQ(::write(fd, "xy", 2), 2);
    ::close(fd);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(ReadBytes(dir.File("victim.raw")), Bytes(8, 0xEE));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File(".out.raw.planted.tmp")));
    EXPECT_EQ(ReadBytes(path), (Bytes{'x', 'y'}));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.Entries(), (std::vector<std::string>{".out.raw.fresh.tmp", ".out.raw.planted.tmp", "victim.raw"}));
  }
}

TEST(TempFile, GivesUpWhenEveryNameIsTaken) {
  TempDir dir;
  WriteBytes(dir.File("victim.raw"), Bytes(8, 0xEE));
  std::filesystem::create_symlink("victim.raw", dir.File(".out.raw.planted.tmp"));
  calls = 0;
  std::string path = "unchanged";
  EXPECT_EQ(CreateTempFile(Folder(dir).fd, "out.raw", AlwaysPlanted, 0600, path), -1);
  EXPECT_EQ(path, "unchanged");
  EXPECT_GT(calls, 1);  // it did try again
  EXPECT_LE(calls, 100);
  EXPECT_EQ(ReadBytes(dir.File("victim.raw")), Bytes(8, 0xEE));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{".out.raw.planted.tmp", "victim.raw"}));
}

// Without randomness every run would pick the same name, which anyone could
// take first; no file is better than a predictable one.
TEST(TempFile, NoRandomnessNoFile) {
  TempDir dir;
  std::string path;
  EXPECT_EQ(CreateTempFile(Folder(dir).fd, "out.raw", NoRandomness, 0600, path), -1);
  EXPECT_TRUE(dir.Entries().empty());
}

TEST(TempFile, SuffixesAreLongAndDoNotRepeat) {
  std::set<std::string> seen;
  std::vector<std::set<char>> perPosition(9);
  for (int i = 0; i < 1000; ++i) {
    const std::string suffix = RandomSuffix();
    // 9 characters of 62 kinds: more than 53 bits.
    ASSERT_EQ(suffix.size(), 9u);
    for (char ch : suffix) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << suffix;
    seen.insert(suffix);
    for (std::size_t p = 0; p < suffix.size(); ++p) perPosition[p].insert(suffix[p]);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Every position varies, as random draws do and a counter or clock would not.
  for (const auto& kinds : perPosition) EXPECT_GE(kinds.size(), 50u);
}

}  // namespace
}  // namespace platform
