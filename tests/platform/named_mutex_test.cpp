/*
 * Exercises a lock between threads and processes that is kept on a file and held for as long as
 * the returned guard lives. Tests that lock use a file in their own temporary folder, and some
 * look at it from outside with a non-blocking flock probe. Contention is set up with a second
 * thread or a forked child, and the remaining tests cover the lock file's permissions, what may
 * stand in its place and where the credentials lock is put.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/named_mutex.h"
#include "support/temp_dir.h"

namespace {

using kv::platform::lock_named_mutex;

// True when someone holds the flock on `path` right now (probed without waiting).
bool is_held(const std::filesystem::path& path) {
  // A flock belongs to the open file description, so this separate open conflicts even with a
  // holder in the same process. A file that cannot be opened counts as not held.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // If the probe gets the lock, closing the descriptor gives it up again. errno is read before
  // close can change it.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

TEST(NamedMutex, ExcludesAnotherThreadUntilReleased) {
  kvtest::TempDir dir;
  const auto lock_file = dir / "test.lock";
  std::atomic<bool> second_holds{false};
  // Declared outside the block so that it is joined after the first guard is gone; a join inside
  // would wait for a thread that is itself waiting for that guard.
  std::thread second;
  {
    auto first = lock_named_mutex(lock_file);
    ASSERT_TRUE(first) << first.error();
    second = std::thread([&] {
      auto guard = lock_named_mutex(lock_file);
      second_holds = guard.has_value();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(second_holds) << "the lock was taken twice at once";
  }
  second.join();
  EXPECT_TRUE(second_holds);
  EXPECT_FALSE(is_held(lock_file)) << "the guard did not release on destruction";
}

TEST(NamedMutex, SharedHoldersCoexistAndKeepOutAnExclusiveOne) {
  using kv::platform::LockMode;
  kvtest::TempDir dir;
  const auto lock_file = dir / "test.lock";
  std::atomic<bool> exclusive_holds{false};
  std::thread exclusive;
  {
    auto first = lock_named_mutex(lock_file, LockMode::shared);
    ASSERT_TRUE(first) << first.error();
    auto second = lock_named_mutex(lock_file, LockMode::shared);  // would wait for ever if it excluded
    ASSERT_TRUE(second) << second.error();
    // The guard is a temporary, so the exclusive lock is released as soon as has_value has been
    // read.
    exclusive = std::thread([&] { exclusive_holds = lock_named_mutex(lock_file).has_value(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(exclusive_holds) << "an exclusive holder joined two shared ones";
  }
  exclusive.join();
  EXPECT_TRUE(exclusive_holds);
}

TEST(NamedMutex, HolderKilledWithSigkillDoesNotBlockTheNextCaller) {
  kvtest::TempDir dir;
  const auto lock_file = dir / "test.lock";
  // The pipe tells the parent when the child has tried the lock, and whether it got it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = lock_named_mutex(lock_file);
    char byte = guard ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    // The child stays here holding its guard and never returns into the test runner; SIGKILL ends
    // it without running the guard's destructor, so the kernel has to drop the lock.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // The parent has closed its own write end, so a child that died before writing gives end of file
  // and a failure here, not an endless wait.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(byte, 'y');
  EXPECT_TRUE(is_held(lock_file));

  ::kill(child, SIGKILL);
  // Waiting for the child ensures its descriptors are closed before the probe.
  int status = 0;
  ::waitpid(child, &status, 0);
  // Stops the test if the lock is still held, since the blocking call below would then hang.
  ASSERT_FALSE(is_held(lock_file));
  auto next = lock_named_mutex(lock_file);
  EXPECT_TRUE(next) << next.error();
}

TEST(NamedMutex, CreatesAPrivateLockFile) {
  kvtest::TempDir dir;
  const auto lock_file = dir / "test.lock";
  // With no umask bits to help, the 0600 expected below has to come from the locking code itself.
  // The mask is process-wide, so it is put back right after the call.
  mode_t previous = ::umask(0);
  auto guard = lock_named_mutex(lock_file);
  ::umask(previous);
  ASSERT_TRUE(guard) << guard.error();
  struct stat info {};
  ASSERT_EQ(::stat(lock_file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(NamedMutex, RefusesASymbolicLinkOrAFifoInPlaceOfTheLockFile) {
  kvtest::TempDir dir;
  const auto target = dir / "elsewhere";
  kvtest::write_file(target, "keep");
  const auto link = dir / "link.lock";
  std::filesystem::create_symlink(target, link);
  auto through_link = lock_named_mutex(link);
  ASSERT_FALSE(through_link);
  // On Linux 40 is ELOOP, which open reports for a symbolic link it was told not to follow.
  EXPECT_NE(through_link.error().find("(os error 40)"), std::string::npos) << through_link.error();
  EXPECT_EQ(kvtest::read_file(target), "keep");

  const auto fifo = dir / "fifo.lock";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto on_fifo = lock_named_mutex(fifo);  // must answer at once, not wait for a writer
  ASSERT_FALSE(on_fifo);
  EXPECT_NE(on_fifo.error().find("(os error 22)"), std::string::npos) << on_fifo.error();
}

TEST(NamedMutex, CredentialsLockLivesInTheRuntimeFolderElseInLocalAppData) {
  kvtest::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(kv::platform::credentials_mutex_path(), dir / "com.kestrel.vault.credentials.lock");

  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  EXPECT_EQ(kv::platform::credentials_mutex_path(),
            dir / "local" / "com.kestrel.vault" / "com.kestrel.vault.credentials.lock");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "local" / "com.kestrel.vault").c_str(), &info), 0) << "the folder is made for the lock";
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  ::unsetenv("LOCALAPPDATA");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  // With none of these variables left to name a folder, the result is empty rather than some
  // default path.
  EXPECT_EQ(kv::platform::credentials_mutex_path(), std::nullopt);
}

}  // namespace
