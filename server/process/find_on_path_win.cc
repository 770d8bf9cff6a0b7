// Executable look-up on %PATH%, as the media tools and the speech engine are
// found: folders split on ';' with their quotes removed, names tried with the
// extensions of %PATHEXT% unless they carry one of them already.
#include <windows.h>

#include <cwctype>
#include <string>
#include <vector>

#include "common/wide.h"
#include "files/files.h"
#include "process/process.h"

namespace kovira::process {
namespace {

// Asks for the size first, which counts the closing zero; the second call returns the length
// without it, so the resize cuts that zero off. An unset or empty variable gives empty text.
std::wstring variable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// An empty list gives one empty part, and "a;;b" gives "a", "" and "b"; callers must skip the
// empty ones.
std::vector<std::wstring> split(const std::wstring& list) {
  std::vector<std::wstring> parts;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(L';', start);
    if (end == std::wstring::npos) end = list.size();
    std::wstring part;
    for (std::size_t i = start; i < end; ++i)
      if (list[i] != L'"') part += list[i];
    parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::wstring lowered(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool isFile(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

// Folders are the outer loop and extensions the inner one: an earlier PATH folder wins whatever
// the extension, and within a folder the order of PATHEXT decides.
std::string findOnPath(const std::string& name) {
  if (name.empty()) return {};
  std::vector<std::wstring> extensions;
  for (auto& e : split(variable(L"PATHEXT")))
    if (!e.empty() && e[0] == L'.') extensions.push_back(lowered(e));
  // Used when PATHEXT is unset or holds no entry that starts with a dot.
  if (extensions.empty()) extensions = {L".com", L".exe", L".bat", L".cmd"};

  const std::wstring wide = widen(name);
  std::vector<std::wstring> names;
  const std::size_t dot = wide.rfind(L'.');
  // Lowered like the list, so "Tool.EXE" matches ".exe" and is tried as it stands. "tool-1.2" has
  // the unlisted ending ".2" and becomes "tool-1.2.exe" and so on. Without a dot this stays empty
  // and matches nothing, since listed entries start with a dot.
  const std::wstring own = dot == std::wstring::npos ? std::wstring() : lowered(wide.substr(dot));
  bool listed = false;
  for (const auto& e : extensions) listed = listed || e == own;
  if (listed) {
    names.push_back(wide);
  } else {
    for (const auto& e : extensions) names.push_back(wide + e);
  }

  for (const auto& folder : split(variable(L"PATH"))) {
    const std::string dir = narrow(folder);
    // Empty and relative entries would mean the working folder: never searched.
    if (dir.empty() || !files::isAbsolute(dir)) continue;
    for (const auto& n : names) {
      const std::string candidate = files::join(dir, narrow(n));
      // No execute permission is checked here; the extension alone marks a file as a program.
      if (isFile(widen(candidate))) return candidate;
    }
  }
  return {};
}

std::string notFoundOnPath(const std::string& command) {
  return "exec: \"" + command + "\": executable file not found in %PATH%";
}

}  // namespace kovira::process
