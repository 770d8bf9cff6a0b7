// The POSIX desktop shell with stand-in xdg-open, zenity and kdialog scripts
// first on the PATH: the address handed over, the failure texts, and the error
// box on standard error and as a dialog.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "platform_windows/desktop.h"
#include "support/testing.h"

namespace kovira {
namespace {

using testing::TempDir;

// A PATH of only a folder of stand-in scripts, and a chosen display.
class DesktopTest : public ::testing::Test {
 protected:
  // PATH belongs to the whole process, so the old value is kept for TearDown. With PATH reduced to
  // the test's own folder, a program is found only if the test wrote a script for it, and both
  // display variables start out unset.
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
    setDisplay(nullptr, nullptr);
  }
  void TearDown() override { ::setenv("PATH", savedPath_.c_str(), 1); }

  // Null removes the variable, while an empty string leaves it set but empty; the Wayland test
  // uses that difference.
  static void setDisplay(const char* x11, const char* wayland) {
    x11 ? ::setenv("DISPLAY", x11, 1) : ::unsetenv("DISPLAY");
    wayland ? ::setenv("WAYLAND_DISPLAY", wayland, 1) : ::unsetenv("WAYLAND_DISPLAY");
  }

  // A script that writes its arguments, one a line, to <name>.args and exits with `status`.
  std::string script(const std::string& name, int status) {
    const std::string file = dir_.file(name);
    // The script creates the .args file when it first runs, so a missing file proves the program
    // was never started. Appending keeps the arguments of a second run visible too.
    testing::writeFile(file, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + file + ".args'\nexit " +
                                 std::to_string(status) + "\n");
    ::chmod(file.c_str(), 0755);
    return file + ".args";
  }

  // Each test gets a new fixture and so a new folder; no script or .args file carries over.
  TempDir dir_;
  std::string savedPath_;
};

TEST_F(DesktopTest, OpenBrowserHandsTheAddressToXdgOpen) {
  const std::string args = script("xdg-open", 0);
  ASSERT_TRUE(openBrowser("http://127.0.0.1:47653/"));
  EXPECT_EQ(testing::readFile(args), "http://127.0.0.1:47653/\n");
}

TEST_F(DesktopTest, OpenBrowserFailureNamesXdgOpenAndItsStatus) {
  {
    // No script exists yet, so the look-up itself fails; the second half adds one that starts and
    // exits with 3.
    auto opened = openBrowser("http://127.0.0.1:47653/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message, "xdg-open failed: not found on the PATH");
  }
  script("xdg-open", 3);
  auto opened = openBrowser("http://127.0.0.1:47653/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message, "xdg-open failed: exit status 3");
  // The exit status is also handed over as a number, not just inside the text.
  EXPECT_EQ(opened.error().code, 3);
}

TEST_F(DesktopTest, ErrorBoxWithoutDisplayGoesToStandardErrorOnly) {
  // A working zenity is on the PATH, so its missing .args file shows that the absent display kept
  // the dialog away.
  const std::string zenity = script("zenity", 0);
  ::testing::internal::CaptureStderr();
  showStartupError(Error{"Invalid local port."});
  // The explicit length 8 (3 + 1 + 4) keeps the zero character and what follows it; a plain
  // literal would end at "bad". Such a message is replaced by the general sentence.
  showStartupError(Error{std::string("bad\0text", 8)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid local port.\nKovira could not start.\n");
  EXPECT_FALSE(testing::pathExists(zenity));
}

TEST_F(DesktopTest, ErrorBoxWithDisplayShowsAZenityDialog) {
  setDisplay(":0", nullptr);
  const std::string zenity = script("zenity", 0);
  const std::string kdialog = script("kdialog", 0);
  ::testing::internal::CaptureStderr();
  showStartupError(Error{"Kovira is already running on <b>http://127.0.0.1:47653</b>"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kovira is already running on <b>http://127.0.0.1:47653</b>\n");
  // The tags reach zenity unchanged, with --no-markup ahead of the text.
  EXPECT_EQ(testing::readFile(zenity),
            "--error\n--title=Kovira\n--no-markup\n--text=Kovira is already running on <b>http://127.0.0.1:47653</b>\n");
  EXPECT_FALSE(testing::pathExists(kdialog));
}

TEST_F(DesktopTest, ErrorBoxFallsBackToKdialogOnWayland) {
  // DISPLAY is set but empty, so WAYLAND_DISPLAY alone has to count as a display. No zenity script
  // is written, which leaves kdialog.
  setDisplay("", "wayland-0");
  const std::string kdialog = script("kdialog", 0);
  ::testing::internal::CaptureStderr();
  showStartupError(Error{std::string("a\0b", 3)});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kovira could not start.\n");
  EXPECT_EQ(testing::readFile(kdialog), "--title\nKovira\n--error\nKovira could not start.\n");
}

}  // namespace
}  // namespace kovira
