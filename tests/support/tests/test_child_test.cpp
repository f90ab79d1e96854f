// A test re-run in a child process must prove that it ran: these run the probes below as children
// and hold finish() to what each child did.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "catalogue/mount_namespace.h"
#include "support/temp_dir.h"
#include "support/test_child.h"

namespace {

// Carries the behaviour a ChildCase asks for to the probe, by way of ChildOptions::set.
constexpr const char* kProbeVariable = "KV_PROBE_BEHAVIOUR";

// What the probe does in a child; in the ordinary run of this program it passes and does nothing.
std::string probe_behaviour() {
  // Read only in a child, so a value left in the environment of an ordinary run cannot make that
  // run abort or exit.
  const char* behaviour = kvtest::in_test_child() ? std::getenv(kProbeVariable) : nullptr;
  return behaviour != nullptr ? behaviour : "";
}

// "pass" matches no branch and falls through to a plain pass, as the empty string does. "crash"
// and "exit" both end the process inside the test, so no outcome reaches the marker file; the exit
// with status 0 shows that a good status alone does not count as a pass.
TEST(ChildProbe, BehavesAsTold) {
  const std::string behaviour = probe_behaviour();
  if (behaviour == "fail") FAIL() << "the probe was told to fail";
  if (behaviour == "skip") GTEST_SKIP() << "the probe was told to skip";
  if (behaviour == "crash") std::abort();
  if (behaviour == "exit") std::exit(0);
}

struct ChildCase {
  const char* label;
  const char* test_name;
  const char* behaviour;
  const char* expected_start;  // what finish() says begins with this; empty for success
};

TEST(TestChild, ReportsWhatTheChildDidWithTheTestItWasAskedToRun) {
  // The skip row stops before the status number, and the crash and exit rows stop after the test's
  // name, so what follows there is not held to a value.
  const ChildCase cases[] = {
      {"passes", "ChildProbe.BehavesAsTold", "pass", ""},
      {"fails", "ChildProbe.BehavesAsTold", "fail", "in the child ChildProbe.BehavesAsTold failed; it exited with status 1"},
      {"skips", "ChildProbe.BehavesAsTold", "skip", "in the child ChildProbe.BehavesAsTold skipped; it exited with status "},
      {"crashes", "ChildProbe.BehavesAsTold", "crash", "the child never finished ChildProbe.BehavesAsTold"},
      {"leaves before the end", "ChildProbe.BehavesAsTold", "exit", "the child never finished ChildProbe.BehavesAsTold"},
      {"misspelt", "ChildProbe.BehavesAsToldd", "pass",
       "the child never finished ChildProbe.BehavesAsToldd (a misspelt name, or it died in the test); it exited with status 1"},
  };
  for (const ChildCase& c : cases) {
    kvtest::ChildOptions options;
    options.set = {{kProbeVariable, c.behaviour}};
    const std::string said = kvtest::run_test_in_child(c.test_name, options);
    // Every string starts with the empty one, so starts_with() would accept any failure text here;
    // success needs the whole answer compared.
    if (std::string(c.expected_start).empty()) {
      EXPECT_EQ(said, "") << c.label;
    } else {
      EXPECT_TRUE(said.starts_with(c.expected_start)) << c.label << ": " << said;
    }
  }
}

// The test starts itself: the parent takes the lower half, the child the upper. The child has to
// return before the lower half, or each child would start another.
TEST(TestChild, RunsInsideItsWrapperWithTheVariablesItWasGiven) {
  if (kvtest::in_test_child()) {
    EXPECT_EQ(std::getenv("KV_PROBE_WRAPPED"), std::string("yes"));
    EXPECT_EQ(std::getenv("HOME"), nullptr);
    return;
  }
  kvtest::ChildOptions options;
  // The variable comes from the env wrapper and not from options.set, so seeing it in the child
  // shows that the wrapper ran.
  options.wrapper = {"env", "KV_PROBE_WRAPPED=yes"};
  options.unset = {"HOME"};
  EXPECT_EQ(kvtest::run_test_in_child("TestChild.RunsInsideItsWrapperWithTheVariablesItWasGiven", options), "");
  // Needs HOME to be set where the test program is run.
  EXPECT_NE(std::getenv("HOME"), nullptr) << "the parent's own environment is left alone";
}

TEST(TestChild, AProgramThatCannotStartIsAFailure) {
  kvtest::ChildOptions options;
  options.wrapper = {"/nonexistent/wrapper"};
  const std::string said = kvtest::run_test_in_child("ChildProbe.BehavesAsTold", options);
  EXPECT_FALSE(said.empty());
}

TEST(TestChild, ChildrenStartedTogetherAreEachCollected) {
  std::vector<kvtest::TestChild> children;
  // All three start before the first is collected, so they can overlap. The vector may reallocate
  // as it grows, which moves children that are already running.
  for (int i = 0; i < 3; ++i) children.push_back(kvtest::TestChild::start("ChildProbe.BehavesAsTold"));
  for (kvtest::TestChild& child : children) EXPECT_EQ(child.finish(), "");
}

// The way taken without root: a user namespace whose root may mount tmpfs and make it read-only.
TEST(MountNamespace, AUserNamespaceMountsAReadOnlyVolumeOfItsOwn) {
  kvtest::TempDir dir;
  const std::filesystem::path volume = dir / "volume";
  auto result = kvtest::run_in_user_mount_namespace([&]() -> std::string {
    if (std::string failed = kvtest::mount_tmpfs(volume, "size=64k"); !failed.empty()) return failed;
    // Written while the volume still accepts writes; reading it back later shows that the remount
    // kept the same tmpfs.
    kvtest::write_file(volume / "file", "bytes");
    if (std::string failed = kvtest::remount_read_only(volume, "size=64k"); !failed.empty()) return failed;
    struct statvfs info {};
    if (::statvfs(volume.c_str(), &info) != 0 || (info.f_flag & ST_RDONLY) == 0) return "the volume is not read-only";
    if (kvtest::read_file(volume / "file") != "bytes") return "the file did not survive the remount";
    return "";
  });
  ASSERT_FALSE(result.unsupported) << "this kernel refuses user namespaces";
  EXPECT_EQ(result.failure, "");
  // Looked up from the parent, where the path must not show what was written on the child's mount.
  EXPECT_FALSE(std::filesystem::exists(volume / "file")) << "the mount stayed inside the child";
}

}  // namespace
