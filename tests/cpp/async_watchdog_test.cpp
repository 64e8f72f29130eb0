// A watchdog for the async and bridge tests, which wait on other threads: a
// test of the Async* or Bridge* suites that runs longer than kLimit aborts
// the test binary with its name, so a hang fails the run instead of blocking
// it. Installed when the binary starts; other suites are left alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

constexpr std::chrono::seconds kLimit{180};

class Watchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& test) override {
    std::string_view suite = test.test_suite_name();
    suite.remove_prefix(suite.rfind('/') + 1);  // parameterised suites: "Cases/BridgeRace"
    if (!suite.starts_with("Async") && !suite.starts_with("Bridge")) return;
    name_ = std::string(suite) + "." + test.name();
    {
      std::lock_guard lock(mutex_);
      running_ = true;
    }
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, kLimit, [this] { return !running_; })) {
        std::fprintf(stderr, "%s: no result after %lld seconds; aborting\n", name_.c_str(),
                     static_cast<long long>(kLimit.count()));
        std::abort();
      }
    });
  }

  void OnTestEnd(const testing::TestInfo&) override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
    }
    done_cv_.notify_one();
    thread_.join();
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool running_ = false;  // guarded by mutex_
  std::thread thread_;
};

const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
