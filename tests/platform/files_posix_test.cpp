/*
 * Runs the FileSystem interface against real files, links, devices and pipes, mostly inside a
 * temporary folder made for the test. An output is opened, written and then committed. The checks
 * look at the folder listing as well as the bytes, because a leftover temporary file shows only
 * there. Fixtures are written and read back with the test_support helpers, so a fault in the code
 * under test cannot hide itself. Where a test has to change user or die from a signal, a forked
 * child does it and the parent judges the result.
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/temp_file.h"
#include "platform/wide_text.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using test_support::ReadBytes;
using test_support::TempDir;
using test_support::WriteBytes;
using Bytes = std::vector<unsigned char>;

std::wstring W(const std::string& path) { return WidenUtf8(path); }

// True when the open, the full write and the Commit all succeed. A short write returns before
// Commit, so the output is then dropped uncommitted.
bool WriteWhole(FileSystem& files, const std::string& path, const Bytes& bytes) {
  auto out = files.OpenWrite(W(path));
  if (!out) return false;
  return out->Write(bytes.data(), bytes.size()) == static_cast<std::int64_t>(bytes.size()) && out->Commit();
}

TEST(PosixFiles, ReplacesALongerFileWhole) {
  TempDir dir;
  const std::string path = dir.File("out.raw");
  // The old content is the longer one on purpose: 400 new bytes laid over 1000 without truncation
  // would leave 600 old ones at the end.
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
    // The inner scope ends the life of the output before the last two checks, so they see the
    // folder after its cleanup.
    auto out = RealFiles().OpenWrite(W(path));
    ASSERT_TRUE(out);
    const Bytes fresh(4, 0x22);
    ASSERT_EQ(out->Write(fresh.data(), fresh.size()), 4);
    // Already written, yet the name must still give the old 8 bytes: new data may not reach it
    // ahead of Commit.
    EXPECT_EQ(ReadBytes(path), Bytes(8, 0xEE));
    // Dropped without Commit, as a run that failed midway does.
  }
  EXPECT_EQ(ReadBytes(path), Bytes(8, 0xEE));
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.raw"});
}

TEST(PosixFiles, NewFileGetsTheUsualMode) {
  TempDir dir;
  const std::string path = dir.File("new.raw");
  // The mask belongs to the whole process. Fixing it makes the expected mode independent of the
  // caller's shell: 0666 without 022 is 0644.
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
  // 0640 differs from the 0644 a new file gets under the common mask 022, so a default mode cannot
  // pass for a kept one.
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
  // A relative target counts from the folder of the link, not from the working directory, and the
  // writer has to resolve it that way.
  std::filesystem::create_symlink("data/real.raw", link);
  ASSERT_TRUE(WriteWhole(RealFiles(), link, Bytes{7, 8}));
  // A rename onto the link's own name would turn it into a regular file and leave the 100 old
  // bytes in the target.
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
  // 255 bytes is the usual limit for one name on Linux. A temporary name built by adding to the
  // full output name would exceed it, so the writer must cope without that.
  const std::string path = dir.File(std::string(255, 'n'));
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes{1, 2, 3}));
  EXPECT_EQ(ReadBytes(path), (Bytes{1, 2, 3}));
  EXPECT_EQ(dir.Entries().size(), 1u);
}

TEST(PosixFiles, DeviceIsWrittenDirectlyAndReportsItsFailure) {
  // Linux fails each write to this device for lack of space. It has to be opened itself, since a
  // temporary file renamed over it would replace the device.
  auto out = RealFiles().OpenWrite(L"/dev/full");
  ASSERT_TRUE(out);
  const Bytes bytes(16, 1);
  // Less than 16 admits both a short count and a negative error result.
  EXPECT_LT(out->Write(bytes.data(), bytes.size()), 16);
  // The failure must also show here, for callers that look only at the result of Commit.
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
      {"name_too_long_for_the_folder", dir.File(std::string(256, 'n'))},
      {"link_loop", dir.File("loop.raw")},
      {"link_to_itself", dir.File("self.raw")},
      {"under_a_file", dir.File("plain.raw/out.raw")},
  };
  // These two links name each other, so following them never reaches a file. The table above holds
  // only paths; what they lead to is created here, before the loop opens them.
  std::filesystem::create_symlink("loop2.raw", dir.File("loop.raw"));
  std::filesystem::create_symlink("loop.raw", dir.File("loop2.raw"));
  std::filesystem::create_symlink("self.raw", dir.File("self.raw"));
  WriteBytes(dir.File("plain.raw"), Bytes{1});
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_FALSE(RealFiles().OpenWrite(W(row.path)));
  }
  // A refused open leaves no trace: no temporary file, and no "absent" folder made along the way.
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"folder", "loop.raw", "loop2.raw", "plain.raw", "self.raw"}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("loop.raw")));
}

TEST(PosixFiles, WriteProtectedFileStaysUnchanged) {
  if (::geteuid() == 0) GTEST_SKIP() << "write protection does not bind root";
  TempDir dir;
  const std::string path = dir.File("kept.raw");
  WriteBytes(path, Bytes(4, 0xEE));
  // The folder itself stays writable, so a rename over the file would succeed. The refusal has to
  // come from a look at the permissions of the file.
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  EXPECT_FALSE(RealFiles().OpenWrite(W(path)));
  EXPECT_EQ(ReadBytes(path), Bytes(4, 0xEE));
}

TEST(PosixFiles, InputsThatCannotOpen) {
  TempDir dir;
  EXPECT_FALSE(RealFiles().OpenRead(W(dir.File("absent.raw"))));
  // POSIX lets a folder be opened for reading and fails only at the read, so OpenRead must turn it
  // away itself.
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
  // Five bytes through a buffer of four: 4, then 1, then 0 for the end. The second read overwrites
  // only buffer[0], with the 5.
  EXPECT_EQ(in->Read(buffer, 4), 4);
  EXPECT_EQ(in->Read(buffer, 4), 1);
  EXPECT_EQ(buffer[0], 5);
  EXPECT_EQ(in->Read(buffer, 4), 0);
}

TEST(PosixFiles, NonUtf8NameRoundTrips) {
  TempDir dir;
  // The byte e9 followed by a dot is not valid UTF-8. The wide form made by W must still lead back
  // to exactly this byte, or the file would appear under another name.
  const std::string path = dir.File("caf\xe9.raw");
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes{3}));
  EXPECT_EQ(ReadBytes(path), Bytes{3});
  EXPECT_TRUE(RealFiles().OpenRead(W(path)));
}

TEST(PosixFiles, UnnamedUntilCommitNamedOtherwise) {
  const std::unique_ptr<FileSystem> named = MakeNamedTempFiles();
  struct Row {
    const char* name;
    FileSystem& files;
    // Counts the old out.raw plus the temporary file if that has a name: 1 when it is unnamed, 2
    // when it is named.
    std::size_t entriesWhileWriting;
  } const kRows[] = {
      {"unnamed", RealFiles(), 1},
      {"named", *named, 2},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.File("out.raw");
    WriteBytes(path, Bytes(8, 0xEE));
    auto out = row.files.OpenWrite(W(path));
    ASSERT_TRUE(out);
    const Bytes fresh(4, 0x22);
    ASSERT_EQ(out->Write(fresh.data(), fresh.size()), 4);
    EXPECT_EQ(dir.Entries().size(), row.entriesWhileWriting);
    ASSERT_TRUE(out->Commit());
    EXPECT_EQ(ReadBytes(path), fresh);
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.raw"});
  }
}

// The output name is made to lead to the kept file (the input) after the
// output was opened: the replace looks again and holds back.
TEST(PosixFiles, KeptFileIsNeverReplaced) {
  struct Row {
    const char* name;
    // Runs between Write and Commit, so the check made when the output was opened no longer holds.
    void (*meanwhile)(const TempDir& dir);
  } const kRows[] = {
      {"symbolic_link",
       [](const TempDir& dir) {
         std::filesystem::remove(dir.File("out.raw"));
         std::filesystem::create_symlink("cube.raw", dir.File("out.raw"));
       }},
      {"hard_link",
       [](const TempDir& dir) {
         // Nothing here can be followed as a link, so comparing paths would miss it; only the
         // identity of the file shows that both names are one.
         std::filesystem::remove(dir.File("out.raw"));
         std::filesystem::create_hard_link(dir.File("cube.raw"), dir.File("out.raw"));
       }},
      {"moved_there", [](const TempDir& dir) { std::filesystem::rename(dir.File("cube.raw"), dir.File("out.raw")); }},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    WriteBytes(dir.File("cube.raw"), Bytes(16, 0xCC));
    WriteBytes(dir.File("out.raw"), Bytes(8, 0xEE));
    // The second name is the kept file, which Commit must not replace.
    auto out = RealFiles().OpenWrite(W(dir.File("out.raw")), W(dir.File("cube.raw")));
    ASSERT_TRUE(out);
    const Bytes fresh(4, 0x22);
    ASSERT_EQ(out->Write(fresh.data(), fresh.size()), 4);
    row.meanwhile(dir);
    EXPECT_FALSE(out->Commit());
    // Tells this refusal apart from any other reason for a failed Commit.
    EXPECT_TRUE(out->HeldBackForKeptFile());
    out.reset();
    // Read through out.raw because that name leads to the 16 kept bytes in each row, even in
    // "moved_there", where cube.raw is gone.
    EXPECT_EQ(ReadBytes(dir.File("out.raw")), Bytes(16, 0xCC));
  }
  // Opened when it already is the kept file: refused at once.
  TempDir dir;
  WriteBytes(dir.File("cube.raw"), Bytes(16, 0xCC));
  std::filesystem::create_symlink("cube.raw", dir.File("out.raw"));
  EXPECT_FALSE(RealFiles().OpenWrite(W(dir.File("out.raw")), W(dir.File("cube.raw"))));
  EXPECT_EQ(ReadBytes(dir.File("cube.raw")), Bytes(16, 0xCC));
}

TEST(PosixFiles, SameWriteTarget) {
  TempDir dir;
  std::filesystem::create_directory(dir.Path() / "sub");
  WriteBytes(dir.File("a.raw"), Bytes{1});
  std::filesystem::create_hard_link(dir.File("a.raw"), dir.File("hard.raw"));
  std::filesystem::create_symlink("new.raw", dir.File("dangling.raw"));
  // Another spelling of the same missing file: sub is a real folder, so going in and out of it
  // ends at new.raw beside the link.
  std::filesystem::create_symlink("sub/../new.raw", dir.File("dangling2.raw"));
  std::filesystem::create_symlink("sub", dir.File("sublink"));
  struct Row {
    const char* name;
    // Several of these files do not exist, so there is no file identity to compare. The answer
    // then has to come from the folder reached and the last name: sub/x.raw and sublink/x.raw
    // match, x.raw and sub/x.raw do not.
    std::string a, b;
    bool same;
  } const kRows[] = {
      {"one_name", dir.File("a.raw"), dir.File("a.raw"), true},
      {"hard_link", dir.File("a.raw"), dir.File("hard.raw"), true},
      {"dangling_link_and_its_target", dir.File("dangling.raw"), dir.File("new.raw"), true},
      {"two_dangling_links_to_one_name", dir.File("dangling.raw"), dir.File("dangling2.raw"), true},
      {"folder_spelt_otherwise", dir.File("sub/x.raw"), dir.File("sublink/x.raw"), true},
      {"other_leaf", dir.File("dangling.raw"), dir.File("other.raw"), false},
      {"other_folder", dir.File("x.raw"), dir.File("sub/x.raw"), false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RealFiles().SameWriteTarget(W(row.a), W(row.b)), row.same);
    // Asked both ways round, since the answer may not depend on which name comes first.
    EXPECT_EQ(RealFiles().SameWriteTarget(W(row.b), W(row.a)), row.same);
  }
}

// Owner, permission bits, access list and other extended attributes stay;
// set-user-id and set-group-id do not go over to new content, nor do file
// capabilities.
TEST(PosixFiles, ReplaceKeepsAttributesButNoRights) {
  TempDir dir;
  const std::string path = dir.File("out.raw");
  WriteBytes(path, Bytes(3, 0));
  // Owner, rwx, mask rwx, others r-x, and user 65534 rw-: as setfacl stores it.
  const unsigned char acl[] = {2, 0,   0,   0,   1,   0,   7,  0, 255, 255, 255, 255, 2,   0,  6,
                               0, 254, 255, 0,   0,   4,   0,  5, 0,   255, 255, 255, 255, 16, 0,
                               7, 0,   255, 255, 255, 255, 32, 0, 5,   0,   255, 255, 255, 255};
  ASSERT_EQ(::setxattr(path.c_str(), "user.origin", "camera 2", 8, 0), 0);
  ASSERT_EQ(::setxattr(path.c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    // Needs root, and comes before the capability and the mode because on Linux a change of owner
    // clears capabilities and the set-id bits.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    // Version 2 capabilities: CAP_NET_BIND_SERVICE permitted.
    const std::uint32_t capability[5] = {0x02000000u, 1u << 10, 0, 0, 0};
    ASSERT_EQ(::setxattr(path.c_str(), "security.capability", capability, sizeof capability, 0), 0);
  }
  // With an access list present, the group digit sets its mask. The 7 matches the rwx already
  // there, so the stored list stays byte for byte the same.
  ASSERT_EQ(::chmod(path.c_str(), 06775), 0);
  ASSERT_TRUE(WriteWhole(RealFiles(), path, Bytes{9}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The wider mask 07777 keeps the set-id bits in view: 06775 must come back as 0775.
  EXPECT_EQ(info.st_mode & 07777, 0775u);
  // The attribute was stored as 8 characters without a final zero; the zeroed buffer supplies it
  // for the string comparison.
  char value[64] = {};
  EXPECT_EQ(::getxattr(path.c_str(), "user.origin", value, sizeof value), 8);
  EXPECT_STREQ(value, "camera 2");
  unsigned char kept[64] = {};
  ASSERT_EQ(::getxattr(path.c_str(), "system.posix_acl_access", kept, sizeof kept), static_cast<ssize_t>(sizeof acl));
  EXPECT_EQ(std::memcmp(kept, acl, sizeof acl), 0);
  EXPECT_LT(::getxattr(path.c_str(), "security.capability", value, sizeof value), 0);
  if (root) {
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
  }
}

// In a sticky folder a writable file of another user cannot be replaced:
// known when the output is opened, not after the work.
TEST(PosixFiles, StickyFolderFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (nobody)";
  TempDir dir;
  // As in /tmp, anyone may create files here, but only the owner of a file, the owner of the
  // folder or root may rename over it or remove it.
  ASSERT_EQ(::chmod(dir.Path().c_str(), 01777), 0);
  const std::string path = dir.File("out.raw");
  WriteBytes(path, Bytes(4, 0xEE));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The child gives up root for good, which the test process could not undo. Its exit code carries
  // the result: 0 as expected, 1 wrong answer, 2 user not changed.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Groups go first, because without root the process could no longer change them. Leaving by
    // _exit skips the destructors the child copied, that of dir among them.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    // Mode 0666 would let this user open the file itself, so only a check of the sticky rule can
    // refuse here.
    const bool refused = !RealFiles().OpenWrite(W(path));
    // A name of its own beside it is fine.
    const bool ownWorks = static_cast<bool>(RealFiles().OpenWrite(W(dir.File("mine.raw"))));
    ::_exit(refused && ownWorks ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadBytes(path), Bytes(4, 0xEE));
}

TEST(PosixFiles, FifoIsOpenedOnlyWhenWritten) {
  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: opening it for writing would wait here.
  auto out = RealFiles().OpenWrite(W(fifo));
  // Getting this far already shows that OpenWrite did not wait for a reader. Nothing is written,
  // as that would need one.
  EXPECT_TRUE(out);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// Where the temporary file has to be named, a signal that ends the process
// takes the file with it; an ignored signal stays ignored.
TEST(PosixFiles, NamedTemporaryFileGoesWithTheProcess) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGALRM, SIGXCPU}) {
    for (const bool ignoringHangUp : {false, true}) {
      SCOPED_TRACE(std::string(::strsignal(signal)) + (ignoringHangUp ? ", hang-up ignored" : ""));
      TempDir dir;
      const std::string path = dir.File("out.raw");
      WriteBytes(path, Bytes(8, 0xEE));
      // The child sends a byte once its output is written, so the parent does not send the signal
      // before the temporary file exists.
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t pid = ::fork();
      if (pid == 0) {
        // SIGQUIT and SIGXCPU dump core by default; a limit of zero avoids a core file.
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        // Set before the output is opened, so that the signal is already ignored when the
        // temporary file is made.
        if (ignoringHangUp) std::signal(SIGHUP, SIG_IGN);
        // The FileSystem is a temporary that dies at the end of this statement, so the output must
        // work without it.
        auto out = MakeNamedTempFiles()->OpenWrite(W(path));
        const Bytes fresh(4, 0x22);
        if (!out || out->Write(fresh.data(), fresh.size()) != 4) ::_exit(1);
        (void)::write(ready[1], "r", 1);
        for (;;) ::pause();
      }
      ASSERT_GT(pid, 0);
      ::close(ready[1]);
      char byte = 0;
      // The parent has closed its own write end, so a child that exits early makes this read
      // return 0 instead of blocking.
      ASSERT_EQ(::read(ready[0], &byte, 1), 1);
      ::close(ready[0]);
      EXPECT_EQ(dir.Entries().size(), 2u);  // named while it is written
      if (ignoringHangUp) {
        ::kill(pid, SIGHUP);
        ::usleep(50000);
        // With WNOHANG, 0 means that the child is still running.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "ended by an ignored hang-up";
      }
      ::kill(pid, signal == SIGHUP && ignoringHangUp ? SIGTERM : signal);
      // When the signal under test is the ignored hang-up itself, SIGTERM was sent in its place;
      // otherwise the child would pause on and this wait would not end.
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // The child must be seen to die from a signal, not to exit normally after cleaning up.
      EXPECT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(dir.Entries(), std::vector<std::string>{"out.raw"});
      EXPECT_EQ(ReadBytes(path), Bytes(8, 0xEE));
    }
  }
}

}  // namespace
}  // namespace platform
