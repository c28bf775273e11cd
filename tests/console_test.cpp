/*
 * Checks when console colour is on, how text is wrapped in colour codes, and that lines go to
 * standard error. The outcome depends on three environment variables and on whether standard error
 * is a terminal, so the tests control both. A shared fixture clears the variables before each test
 * and puts them back afterwards, while small owner objects swap the standard error descriptor and
 * open a pseudo-terminal. These are process-wide settings, so tests that change them cannot run
 * side by side in one process.
 */
#include "common/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace tidewell::console {
namespace {

constexpr std::array<const char*, 3> kSwitches{"CLICOLOR_FORCE", "NO_COLOR", "CLICOLOR"};

// Saves the colour switches and restores them when the test ends.
class ColourEnvironment : public testing::Test {
 protected:
  // Starts each test with all three switches unset, whatever the shell that runs it has exported.
  void SetUp() override {
    for (std::size_t i = 0; i < kSwitches.size(); ++i) {
      const char* value = std::getenv(kSwitches[i]);
      // Copied before unsetenv, after which the pointer from getenv may no longer be valid. An
      // empty optional means unset, which differs from set but empty.
      if (value != nullptr) saved_[i] = value;
      unsetenv(kSwitches[i]);
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < kSwitches.size(); ++i) {
      if (saved_[i]) {
        setenv(kSwitches[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kSwitches[i]);
      }
    }
  }

 private:
  std::array<std::optional<std::string>, 3> saved_;
};

// Points standard error at `fd` for the lifetime of the object.
class StderrRedirect {
 public:
  // The old descriptor is duplicated in the initialiser, before dup2 replaces it; otherwise
  // nothing would be left to restore.
  explicit StderrRedirect(int fd) : saved_(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    dup2(fd, STDERR_FILENO);
  }
  ~StderrRedirect() {
    // Flushes while the redirection still holds, so text written during it does not come out on
    // the restored stream.
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_;
};

// The slave side of a fresh pseudo-terminal: a terminal that no one reads.
class PseudoTerminal {
 public:
  // If a step fails, slave_ stays -1 and the caller has to check it. O_NOCTTY keeps the terminal
  // from becoming the controlling terminal of the test process.
  PseudoTerminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name != nullptr) slave_ = open(name, O_RDWR | O_NOCTTY);
  }
  ~PseudoTerminal() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  // The descriptor still belongs to this object, so callers must not close it.
  int slave() const { return slave_; }

 private:
  int master_ = -1;
  int slave_ = -1;
};

struct SwitchCase {
  const char* name;
  const char* clicolor_force;  // nullptr: unset
  const char* no_color;
  const char* clicolor;
  bool terminal;
  bool expected;
};

class ColourSwitchTest : public ColourEnvironment, public testing::WithParamInterface<SwitchCase> {};

TEST_P(ColourSwitchTest, FollowsTheSwitchRules) {
  const SwitchCase& c = GetParam();
  // A null entry leaves the switch unset, while "" sets it to an empty value; the table tests
  // both.
  if (c.clicolor_force != nullptr) setenv("CLICOLOR_FORCE", c.clicolor_force, 1);
  if (c.no_color != nullptr) setenv("NO_COLOR", c.no_color, 1);
  if (c.clicolor != nullptr) setenv("CLICOLOR", c.clicolor, 1);

  PseudoTerminal terminal;
  int fd = -1;
  if (c.terminal) {
    ASSERT_GE(terminal.slave(), 0) << "no pseudo-terminal available";
    fd = terminal.slave();
  } else {
    fd = open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
  }
  bool enabled = false;
  {
    // The redirection covers only the call under test, so that GoogleTest's failure messages still
    // reach the real standard error.
    StderrRedirect redirect(fd);
    enabled = colour_enabled();
  }
  // Only the /dev/null descriptor is the test's own; the terminal's is closed by its object.
  if (!c.terminal) close(fd);
  EXPECT_EQ(enabled, c.expected);
}

// The rows fix an order of precedence. CLICOLOR_FORCE with any value but "0", even empty, turns
// colour on everywhere. Otherwise NO_COLOR turns it off if set at all, even to "" or "0"; then
// CLICOLOR "0" turns it off; then the terminal decides. "ForceZeroAndNoColorTerminal" shows the
// step down: "0" forces nothing, so NO_COLOR wins.
INSTANTIATE_TEST_SUITE_P(Table, ColourSwitchTest,
                         testing::Values(SwitchCase{"NothingSetTerminal", nullptr, nullptr, nullptr, true, true},
                                         SwitchCase{"NothingSetNotTerminal", nullptr, nullptr, nullptr, false, false},
                                         SwitchCase{"ForceOneNotTerminal", "1", nullptr, nullptr, false, true},
                                         SwitchCase{"ForceEmptyNotTerminal", "", nullptr, nullptr, false, true},
                                         SwitchCase{"ForceZeroNotTerminal", "0", nullptr, nullptr, false, false},
                                         SwitchCase{"ForceZeroTerminal", "0", nullptr, nullptr, true, true},
                                         SwitchCase{"ForceBeatsNoColor", "1", "1", nullptr, false, true},
                                         SwitchCase{"ForceBeatsClicolorZero", "1", nullptr, "0", false, true},
                                         SwitchCase{"NoColorTerminal", nullptr, "1", nullptr, true, false},
                                         SwitchCase{"NoColorEmptyTerminal", nullptr, "", nullptr, true, false},
                                         SwitchCase{"NoColorZeroTerminal", nullptr, "0", nullptr, true, false},
                                         SwitchCase{"ForceZeroAndNoColorTerminal", "0", "1", nullptr, true, false},
                                         SwitchCase{"ClicolorZeroTerminal", nullptr, nullptr, "0", true, false},
                                         SwitchCase{"ClicolorOneTerminal", nullptr, nullptr, "1", true, true},
                                         SwitchCase{"ClicolorOneNotTerminal", nullptr, nullptr, "1", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PaintCase {
  const char* name;
  Colour colour;
  std::string expected;
};

class PaintTest : public ColourEnvironment, public testing::WithParamInterface<PaintCase> {};

TEST_P(PaintTest, WrapsInTheColourCodeWhenForced) {
  // Forced so that the result does not depend on where the test's standard error goes.
  setenv("CLICOLOR_FORCE", "1", 1);
  EXPECT_EQ(paint(GetParam().colour, "text"), GetParam().expected);
}

TEST_P(PaintTest, LeavesTextAloneWithoutColour) {
  setenv("NO_COLOR", "1", 1);
  EXPECT_EQ(paint(GetParam().colour, "text"), "text");
}

INSTANTIATE_TEST_SUITE_P(Colours, PaintTest,
                         testing::Values(PaintCase{"Red", Colour::red, "\x1b[31mtext\x1b[0m"},
                                         PaintCase{"Green", Colour::green, "\x1b[32mtext\x1b[0m"},
                                         PaintCase{"Yellow", Colour::yellow, "\x1b[33mtext\x1b[0m"},
                                         PaintCase{"Blue", Colour::blue, "\x1b[34mtext\x1b[0m"}),
                         [](const auto& info) { return std::string(info.param.name); });

using WriteLineTest = ColourEnvironment;

TEST_F(WriteLineTest, WritesOneLineToStandardError) {
  setenv("CLICOLOR_FORCE", "1", 1);
  // Standard output is captured too, to show that nothing is written there.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  write_line("plain");
  write_line(Colour::red, "Error: broken");
  // The newline comes after the reset code, so the colour ends before the line does.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "plain\n\x1b[31mError: broken\x1b[0m\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(WriteLineTest, WritesPlainLineWithoutColour) {
  setenv("NO_COLOR", "1", 1);
  testing::internal::CaptureStderr();
  write_line(Colour::yellow, "Warning: careful");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: careful\n");
}

}  // namespace
}  // namespace tidewell::console
