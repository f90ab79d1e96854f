// Linked into every test program (tests/CMakeLists.txt adds it to each program that uses
// kv_test_support), so that no test run can pass without having run what it was asked to:
//  - a --gtest_filter that selects no test fails the program instead of passing it empty-handed
//    (a renamed test, a typo in a child re-run);
//  - under KV_CI=1 a skipped test fails the program, also inside child processes, whose skips a
//    parent would otherwise read as success;
//  - with KV_TEST_RAN_MARKER set (support/test_child.h sets it for the children it starts) each
//    test that ends appends "<suite>.<name> <outcome>" to that file, for the parent to check.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_child.h"

namespace kvtest {
namespace {

bool filter_given() {
  const std::string filter = GTEST_FLAG_GET(filter);
  return !filter.empty() && filter != "*";
}

bool running_under_ci() {
  const char* flag = std::getenv("KV_CI");
  return flag != nullptr && std::string_view(flag) == "1";
}

const char* outcome_word(const ::testing::TestResult& result) {
  if (result.Skipped()) return kOutcomeSkipped;
  return result.Passed() ? kOutcomePassed : kOutcomeFailed;
}

class RunGuard : public ::testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const ::testing::UnitTest& unit_test) override {
    // gtest runs no environment and no listener after this when nothing matched, so this is the
    // one place to stop such a run; nothing of it is left to flush but this line.
    if (unit_test.test_to_run_count() == 0 && filter_given()) {
      std::fprintf(stderr, "the filter \"%s\" selects no test of this program\n", GTEST_FLAG_GET(filter).c_str());
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    const char* marker = std::getenv(kRanMarkerVariable);
    if (marker == nullptr) return;
    std::ofstream out(marker, std::ios::app);
    out << test.test_suite_name() << '.' << test.name() << ' ' << outcome_word(*test.result()) << '\n';
  }
};

// Runs after every test when at least one ran; a failure added here fails the program.
class SkipGuard : public ::testing::Environment {
 public:
  void TearDown() override {
    if (!running_under_ci()) return;
    const ::testing::UnitTest& unit_test = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < unit_test.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *unit_test.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& test = *suite.GetTestInfo(j);
        if (test.should_run() && test.result()->Skipped()) {
          ADD_FAILURE() << suite.name() << '.' << test.name() << " was skipped, and KV_CI=1 allows no skipped test";
        }
      }
    }
  }
};

[[maybe_unused]] const bool registered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new RunGuard);
  ::testing::AddGlobalTestEnvironment(new SkipGuard);
  return true;
}();

}  // namespace
}  // namespace kvtest
