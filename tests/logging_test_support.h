// Shared setup for GoogleTest suites whose processors may start trigger loggers. Kept apart
// from fake_components.h, which the logging exit host uses without GoogleTest.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/trigger_logger.h"

namespace tidewell::testing_support {

// Polls with a generous bound: the logger runs on its own thread, so its effects appear
// some time after the calls that cause them.
inline bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

inline bool wait_for_loggers_to_end() {
  return wait_until([] { return running_trigger_logger_count() == 0; });
}

// Runs every test in a fresh temporary working directory, since a logging processor writes
// "logs" relative to the current directory, and forces colour so console lines can be
// compared with their escape codes.
class ScratchDirectoryTest : public ::testing::Test {
 protected:
  // `prefix` names the temporary directory, so a leftover one shows which suite made it.
  explicit ScratchDirectoryTest(std::string prefix) : prefix_(std::move(prefix)) {}

  void SetUp() override {
    ASSERT_TRUE(wait_for_loggers_to_end());
    original_directory_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    work_directory_ = pattern;
    std::filesystem::current_path(work_directory_);
    ::setenv("CLICOLOR_FORCE", "1", 1);
  }

  void TearDown() override {
    // A logger still running would write into the next test's directory.
    EXPECT_TRUE(wait_for_loggers_to_end());
    ::unsetenv("CLICOLOR_FORCE");
    std::filesystem::current_path(original_directory_);
    std::error_code ignored;
    std::filesystem::remove_all(work_directory_, ignored);
  }

  const std::filesystem::path& work_directory() const { return work_directory_; }

 private:
  std::string prefix_;
  std::filesystem::path original_directory_;
  std::filesystem::path work_directory_;
};

}  // namespace tidewell::testing_support
