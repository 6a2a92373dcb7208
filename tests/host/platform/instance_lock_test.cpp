#include "host/platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/private_folder.h"

namespace {

using test_support::PrivateFolder;

TEST(InstanceLock, FirstHolderWinsUntilItGoes) {
  PrivateFolder folder;
  auto first = std::make_optional<platform::InstanceLock>("Brisvane.lock", folder.Path());
  EXPECT_FALSE(first->EarlierInstanceRunning());
  EXPECT_FALSE(first->EarlierInstanceRunning());  // asking again does not find itself
  platform::InstanceLock second("Brisvane.lock", folder.Path());
  EXPECT_TRUE(second.EarlierInstanceRunning());
  platform::InstanceLock otherName("Other.lock", folder.Path());
  EXPECT_FALSE(otherName.EarlierInstanceRunning());
  first.reset();
  platform::InstanceLock third("Brisvane.lock", folder.Path());
  EXPECT_FALSE(third.EarlierInstanceRunning());
}

TEST(InstanceLock, ReleaseGivesTheLockUpAtOnce) {
  PrivateFolder folder;
  platform::InstanceLock first("Brisvane.lock", folder.Path());
  ASSERT_FALSE(first.EarlierInstanceRunning());
  platform::InstanceLock second("Brisvane.lock", folder.Path());
  ASSERT_TRUE(second.EarlierInstanceRunning());
  first.Release();
  EXPECT_FALSE(second.EarlierInstanceRunning());  // second now holds it
  EXPECT_TRUE(first.EarlierInstanceRunning());
  first.Release();  // holding nothing: nothing to do
}

TEST(InstanceLock, AKilledHolderLeavesNoBlockingLock) {
  PrivateFolder folder;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::InstanceLock lock("Brisvane.lock", folder.Path());
    const char answer = lock.EarlierInstanceRunning() ? 'n' : 'y';
    if (write(ready[1], &answer, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  close(ready[0]);
  EXPECT_EQ(answer, 'y');
  {
    platform::InstanceLock probe("Brisvane.lock", folder.Path());
    EXPECT_TRUE(probe.EarlierInstanceRunning());
  }
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(std::filesystem::exists(folder.Path() + "/Brisvane.lock"));  // the stale file stays
  platform::InstanceLock after("Brisvane.lock", folder.Path());
  EXPECT_FALSE(after.EarlierInstanceRunning());
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(InstanceLock, SessionFolderComesFirstElseAPrivateFolderOfOurOwn) {
  PrivateFolder tmp;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(platform::DefaultLockFolder(), "/run/user/4242");
  }
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmpdir("TMPDIR", tmp.Path().c_str());
  const std::string folder = platform::DefaultLockFolder();
  ASSERT_EQ(folder, tmp.Path() + "/brisvane-" + std::to_string(getuid()));
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A folder others may write into is not trusted for the lock.
  chmod(folder.c_str(), 0777);
  EXPECT_EQ(platform::DefaultLockFolder(), "");
}

}  // namespace
