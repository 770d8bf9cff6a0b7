// Windows side of the confined root: the folder is held open, a name is
// cleaned lexically ("." and ".." resolved, never above the folder), opened
// below the folder's final path, and the opened file's own final path (after
// every reparse point) must still lie inside the folder's, else it is refused.
#include <windows.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/wide.h"
#include "files/confined_root.h"
#include "files/files.h"

namespace kovira::files {
namespace {

HANDLE handleOf(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

// The final path of an open handle ("\\?\C:\..."), after every link and junction.
bool finalPath(HANDLE h, std::wstring& out) {
  std::vector<wchar_t> buffer(512);
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < buffer.size()) {
      out.assign(buffer.data(), n);
      return true;
    }
    buffer.resize(static_cast<std::size_t>(n) + 1);
  }
}

// `path` is `root` itself or lies below it (letter case ignored, as NTFS does).
bool within(const std::wstring& root, const std::wstring& path) {
  std::wstring base = root;
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  if (path.size() < base.size()) return false;
  if (CompareStringOrdinal(path.data(), static_cast<int>(base.size()), base.data(), static_cast<int>(base.size()),
                           TRUE) != CSTR_EQUAL)
    return false;
  return path.size() == base.size() || path[base.size()] == L'\\';
}

Unexpected openFailure(int err, std::string_view name) {
  const std::string prefix = "openat " + std::string(name) + ": ";
  if (err == EXDEV) return failure(prefix + "path escapes from parent", EXDEV);
  return systemFailure(err, prefix);
}

// The name as elements below the root: '/' and '\' separate, "." goes, ".."
// removes the element before it and may never climb above the root; drive
// letters, streams (':') and absolute names are refused.
Result<std::wstring> relativeName(std::string_view name) {
  if (name.empty()) return openFailure(ENOENT, name);
  if (name.find('\0') != std::string_view::npos) return openFailure(EINVAL, name);
  if (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos)
    return openFailure(EXDEV, name);
  std::vector<std::string_view> elements;
  std::string_view rest = name;
  for (;;) {
    const auto sep = rest.find_first_of("/\\");
    const std::string_view element = rest.substr(0, sep);
    if (element == "..") {
      if (elements.empty()) return openFailure(EXDEV, name);
      elements.pop_back();
    } else if (!element.empty() && element != ".") {
      elements.push_back(element);
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  std::string joined;
  for (const auto& e : elements) {
    if (!joined.empty()) joined.push_back('\\');
    joined.append(e);
  }
  return widen(joined);
}

// Opens `name` below the root held by `root` with `access`, refusing a result
// whose final path lies outside the root's.
Result<HANDLE> openBeneath(std::intptr_t root, std::string_view name, DWORD access) {
  if (root == -1) return openFailure(EBADF, name);
  auto relative = relativeName(name);
  if (!relative) return relative.error();
  std::wstring base;
  if (!finalPath(handleOf(root), base)) return openFailure(errnoFromWindows(GetLastError()), name);
  std::wstring full = base;
  if (!relative->empty()) {
    if (full.back() != L'\\') full.push_back(L'\\');
    full += *relative;
  }
  HANDLE h = CreateFileW(full.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return openFailure(errnoFromWindows(GetLastError()), name);
  std::wstring reached;
  if (!finalPath(h, reached)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return openFailure(errnoFromWindows(err), name);
  }
  if (!within(base, reached)) {
    CloseHandle(h);
    return openFailure(EXDEV, name);
  }
  return h;
}

}  // namespace

// Windows has no separate kernel look-up to choose: the checked open above is the only one.
bool kernelLookupAvailable() { return false; }

ConfinedLookup setConfinedLookup(ConfinedLookup lookup) { return lookup; }

ConfinedRoot::~ConfinedRoot() { close(); }

ConfinedRoot::ConfinedRoot(ConfinedRoot&& other) noexcept = default;

ConfinedRoot& ConfinedRoot::operator=(ConfinedRoot&& other) noexcept = default;

Result<ConfinedRoot> ConfinedRoot::open(const std::string& folder) {
  HANDLE h = CreateFileW(widen(folder).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return systemFailure(errnoFromWindows(GetLastError()), "open " + folder + ": ");
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(h, &data) || (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return systemFailure(ENOTDIR, "open " + folder + ": ");
  }
  ConfinedRoot root;
  root.fd_.reset(reinterpret_cast<std::intptr_t>(h));
  return root;
}

Result<File> ConfinedRoot::openRead(std::string_view name) const {
  auto h = openBeneath(fd_.get(), name, GENERIC_READ);
  if (!h) return h.error();
  return File(reinterpret_cast<std::intptr_t>(*h));
}

Result<FileInfo> ConfinedRoot::stat(std::string_view name) const {
  auto h = openBeneath(fd_.get(), name, FILE_READ_ATTRIBUTES);
  if (!h) return h.error();
  File file(reinterpret_cast<std::intptr_t>(*h));
  return file.info();
}

void ConfinedRoot::close() { fd_.reset(); }

}  // namespace kovira::files
