// The desktop shell on Windows: ShellExecuteW of shell32.dll and MessageBoxW
// of user32.dll, looked up by name in the system folder on first use; the
// start-up error also goes to standard error when there is one.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/wide.h"
#include "platform_windows/desktop.h"

namespace kovira {
namespace {

using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);

// A function of a system library; null when it cannot be found. Only the
// system folder is searched, so a library planted beside the executable or
// in the working folder is never loaded.
FARPROC systemFunction(const wchar_t* library, const char* name) {
  HMODULE module = ::LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) return nullptr;
  return ::GetProcAddress(module, name);
}

// Writes `text` and a line end to standard error when the process has one (a
// console, a file or a pipe it was started with); a program started from the
// desktop has none, and nothing is written.
void writeStandardError(const std::string& text) {
  HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring line = widen(text + "\n");
    DWORD written = 0;
    ::WriteConsoleW(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return;
  }
  const std::string line = text + "\n";
  DWORD written = 0;
  ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string lastErrorText(const char* what) {
  return std::string(what) + ": Windows error " + std::to_string(static_cast<unsigned long>(::GetLastError()));
}

}  // namespace

Result<void> openBrowser(const std::string& address) {
  static const auto shellExecute =
      reinterpret_cast<ShellExecuteWFn>(reinterpret_cast<void*>(systemFunction(L"shell32.dll", "ShellExecuteW")));
  if (!shellExecute) return failure(lastErrorText("ShellExecuteW"));
  if (address.find('\0') != std::string::npos) return failure("The address holds a zero character.");
  const std::wstring file = widen(address);
  HINSTANCE result = shellExecute(nullptr, L"open", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  const auto code = reinterpret_cast<std::uintptr_t>(result);
  if (code > 32) return {};
  const int shown = static_cast<int>(code);
  return failure("Windows ShellExecute returned " + std::to_string(shown), shown);
}

void showStartupError(const Error& error) {
  static const auto messageBox =
      reinterpret_cast<MessageBoxWFn>(reinterpret_cast<void*>(systemFunction(L"user32.dll", "MessageBoxW")));
  std::string text = error.message;
  if (text.find('\0') != std::string::npos) text = "Kovira could not start.";
  writeStandardError(text);
  if (!messageBox) return;
  const std::wstring message = widen(text);
  messageBox(nullptr, message.c_str(), L"Kovira", MB_OK | MB_ICONERROR);  // style 16
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  using CommandLineToArgvWFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  static const auto split = reinterpret_cast<CommandLineToArgvWFn>(
      reinterpret_cast<void*>(systemFunction(L"shell32.dll", "CommandLineToArgvW")));
  int count = 0;
  LPWSTR* wide = split ? split(::GetCommandLineW(), &count) : nullptr;
  std::vector<std::string> args;
  if (!wide) {
    // Without the shell's splitter the C runtime's arguments are all there is.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
  }
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return args;
}

void prepareProcess() {}

std::string_view platformName() { return "windows"; }
std::string_view buildText() { return KOVIRA_VERSION "-windows-qa"; }

}  // namespace kovira
