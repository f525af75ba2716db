// GoogleTest's main with one change to its summary. CTest reports a program whose output holds
// "[  SKIPPED ]" as skipped, whatever its exit code; so when a test has failed, the summary lists
// the skipped tests under another mark and the run reads as the failure it is.

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace {

using ::testing::TestEventListener;
using ::testing::UnitTest;

class FailureBeforeSkipPrinter final : public TestEventListener {
 public:
  explicit FailureBeforeSkipPrinter(TestEventListener* inner) : inner_(inner) {}

  void OnTestProgramStart(const UnitTest& u) override { inner_->OnTestProgramStart(u); }
  void OnTestIterationStart(const UnitTest& u, int i) override {
    inner_->OnTestIterationStart(u, i);
  }
  void OnEnvironmentsSetUpStart(const UnitTest& u) override { inner_->OnEnvironmentsSetUpStart(u); }
  void OnEnvironmentsSetUpEnd(const UnitTest& u) override { inner_->OnEnvironmentsSetUpEnd(u); }
  void OnTestSuiteStart(const ::testing::TestSuite& s) override { inner_->OnTestSuiteStart(s); }
  void OnTestStart(const ::testing::TestInfo& t) override { inner_->OnTestStart(t); }
  void OnTestDisabled(const ::testing::TestInfo& t) override { inner_->OnTestDisabled(t); }
  void OnTestPartResult(const ::testing::TestPartResult& r) override {
    inner_->OnTestPartResult(r);
  }
  void OnTestEnd(const ::testing::TestInfo& t) override {
    // A failure may follow: the line of each skip carries the other mark, the summary the skip
    // marker when nothing failed.
    if (t.result()->Skipped()) {
      std::printf("[ skipped  ] %s.%s\n", t.test_suite_name(), t.name());
      std::fflush(stdout);
      return;
    }
    inner_->OnTestEnd(t);
  }
  void OnTestSuiteEnd(const ::testing::TestSuite& s) override { inner_->OnTestSuiteEnd(s); }
  void OnEnvironmentsTearDownStart(const UnitTest& u) override {
    inner_->OnEnvironmentsTearDownStart(u);
  }
  void OnEnvironmentsTearDownEnd(const UnitTest& u) override {
    inner_->OnEnvironmentsTearDownEnd(u);
  }
  void OnTestProgramEnd(const UnitTest& u) override { inner_->OnTestProgramEnd(u); }

  void OnTestIterationEnd(const UnitTest& u, int iteration) override {
    if (!u.Failed() || u.skipped_test_count() == 0) {
      inner_->OnTestIterationEnd(u, iteration);
      return;
    }
    std::printf("[==========] %d tests from %d test suites ran. (%lld ms total)\n",
                u.test_to_run_count(), u.test_suite_to_run_count(),
                static_cast<long long>(u.elapsed_time()));
    std::printf("[  PASSED  ] %d tests.\n", u.successful_test_count());
    std::printf("[ skipped  ] %d tests, listed below:\n", u.skipped_test_count());
    print_where([](const ::testing::TestResult& r) { return r.Skipped(); }, "[ skipped  ]");
    std::printf("[  FAILED  ] %d tests, listed below:\n", u.failed_test_count());
    print_where([](const ::testing::TestResult& r) { return r.Failed(); }, "[  FAILED  ]");
    if (u.ad_hoc_test_result().Failed()) std::printf("[  FAILED  ] outside any test\n");
    std::printf("\n%2d FAILED %s\n", u.failed_test_count(),
                u.failed_test_count() == 1 ? "TEST" : "TESTS");
    std::fflush(stdout);
  }

 private:
  template <class Predicate>
  static void print_where(Predicate keep, const char* mark) {
    const UnitTest& u = *UnitTest::GetInstance();
    for (int i = 0; i < u.total_test_suite_count(); ++i) {
      const ::testing::TestSuite& suite = *u.GetTestSuite(i);
      for (int j = 0; j < suite.total_test_count(); ++j) {
        const ::testing::TestInfo& test = *suite.GetTestInfo(j);
        if (test.should_run() && keep(*test.result())) {
          std::printf("%s %s.%s\n", mark, suite.name(), test.name());
        }
      }
    }
  }

  std::unique_ptr<TestEventListener> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& listeners = UnitTest::GetInstance()->listeners();
  TestEventListener* printer = listeners.Release(listeners.default_result_printer());
  if (printer != nullptr) listeners.Append(new FailureBeforeSkipPrinter(printer));
  return RUN_ALL_TESTS();
}
