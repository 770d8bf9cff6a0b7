// The desktop shell: opening an address in the default browser and the modal
// start-up error box, plus the platform's name and build text. Windows uses
// ShellExecuteW and MessageBoxW looked up at run time; other desktops their
// own equivalents with the same observable results.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace kovira {

// Opens `address` in the default browser. The error reads "Windows ShellExecute
// returned %d" on Windows and names the desktop's opener elsewhere.
Result<void> openBrowser(const std::string& address);
// Shows `text` in a modal box captioned "Kovira" and returns once it is dismissed;
// the text also goes to standard error when the process has one.
// A text holding a zero character is shown as "Kovira could not start.".
void showStartupError(const Error& error);

// The arguments after the executable's own name as UTF-8 text: on Windows
// taken from the process's UTF-16 command line (the `argv` of `main` is in
// the ANSI code page there), elsewhere `argv` as given.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Makes the process fit to start without a terminal: on POSIX desktops closed
// standard descriptors are opened on the null device (so no later file or
// socket takes their place) and a write to a closed pipe fails instead of
// ending the process. Nothing to do on Windows.
void prepareProcess();

// "windows", "linux" or "darwin".
std::string_view platformName();
// "<version>-windows-qa" and its siblings.
std::string_view buildText();

}  // namespace kovira
