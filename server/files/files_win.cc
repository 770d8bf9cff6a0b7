// Windows side of the file plumbing: handles opened without inheritance,
// wide-character paths, folder operations and the roaming application-data folder.
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/wide.h"
#include "files/files.h"
#include "files/paths.h"

namespace kovira::files {
namespace {

// Turns the thread's last Windows error into an errno number, so callers can compare with ENOENT
// or EEXIST as on POSIX. It has to follow the failed call before another API call replaces that
// error.
Unexpected lastFailure(const std::string& prefix) { return systemFailure(errnoFromWindows(GetLastError()), prefix); }

// A FILETIME counts 100-nanosecond steps from 1601, ten million to the second, and 11644473600
// seconds lie between 1601 and 1970. 116444736000000000 steps therefore give 0.
std::int64_t unixSeconds(const FILETIME& t) {
  ULARGE_INTEGER v;
  v.LowPart = t.dwLowDateTime;
  v.HighPart = t.dwHighDateTime;
  return static_cast<std::int64_t>(v.QuadPart / 10000000ULL) - 11644473600LL;
}

// INVALID_HANDLE_VALUE is -1 as an integer, the same value with which Handle marks that it holds
// none.
HANDLE handleOf(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

}  // namespace

void Handle::reset(std::intptr_t h) {
  if (h_ != -1) CloseHandle(handleOf(h_));
  h_ = h;
}

File::~File() { close(); }

File::File(File&& other) noexcept = default;

File& File::operator=(File&& other) noexcept = default;

Result<File> File::openRead(const std::string& path) {
  // Full sharing lets others write, rename or delete the file while it is open here.
  // FILE_FLAG_BACKUP_SEMANTICS is what allows a folder to be opened, and stat() depends on it. The
  // null security attributes keep child processes from inheriting the handle.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFailure("open " + path + ": ");
  return File(reinterpret_cast<std::intptr_t>(h));
}

Result<File> File::create(const std::string& path, unsigned mode, bool exclusive, bool truncate) {
  (void)mode;  // access follows the folder's inherited permissions
  // `exclusive` wins over `truncate`: CREATE_NEW fails on an existing file, CREATE_ALWAYS empties
  // it and OPEN_ALWAYS keeps its content.
  DWORD disposition = exclusive ? CREATE_NEW : (truncate ? CREATE_ALWAYS : OPEN_ALWAYS);
  // FILE_SHARE_WRITE is left out, so nobody else can open the file for writing while this handle
  // is open.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFailure("open " + path + ": ");
  return File(reinterpret_cast<std::intptr_t>(h));
}

Result<std::size_t> File::read(char* out, std::size_t size) {
  DWORD got = 0;
  // ReadFile takes a 32-bit count. Without the cap a size of 0x100000000 would become 0 and look
  // like end of file; with it, the caller just gets a short read.
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(handleOf(fd_.get()), out, want, &got, nullptr)) {
    // On a pipe this means the writing end is closed, which POSIX reports as a read of 0 bytes.
    if (GetLastError() == ERROR_BROKEN_PIPE) return std::size_t{0};
    return lastFailure("read: ");
  }
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::readAt(char* out, std::size_t size, std::uint64_t offset) {
  // The 64-bit offset travels in two halves: 0x100000005 becomes OffsetHigh 1 and Offset 5.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(handleOf(fd_.get()), out, want, &got, &at)) {
    // With an explicit offset, reading at or past the end can be reported as an error; it becomes
    // the usual 0 bytes.
    if (GetLastError() == ERROR_HANDLE_EOF) return std::size_t{0};
    return lastFailure("read: ");
  }
  return static_cast<std::size_t>(got);
}

Result<void> File::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    // Large data goes out in pieces of at most 1 GiB: 2.5 GiB takes turns of 1, 1 and 0.5 when
    // each is written whole.
    DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(handleOf(fd_.get()), bytes.data(), want, &put, nullptr)) return lastFailure("write: ");
    bytes.remove_prefix(put);
  }
  return {};
}

Result<FileInfo> File::info() const {
  BY_HANDLE_FILE_INFORMATION data;
  if (!GetFileInformationByHandle(handleOf(fd_.get()), &data)) return lastFailure("stat: ");
  FileInfo info;
  info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modifiedSeconds = unixSeconds(data.ftLastWriteTime);
  info.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // FILE_TYPE_DISK rules out pipes and consoles, which have no folder attribute either.
  info.regular = !info.directory && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                 GetFileType(handleOf(fd_.get())) == FILE_TYPE_DISK;
  return info;
}

Result<void> File::sync() {
  // FlushFileBuffers needs write access, so this works on a file from create() but fails on one
  // from openRead().
  if (!FlushFileBuffers(handleOf(fd_.get()))) return lastFailure("sync: ");
  return {};
}

void File::close() { fd_.reset(); }

Result<FileInfo> stat(const std::string& path) {
  // Opening the path follows links, so the result describes the target. It also means that a file
  // which cannot be opened for reading cannot be described.
  auto file = File::openRead(path);
  // Only the code is kept, so that the message begins with "stat" and not with "open".
  if (!file) return systemFailure(file.error().code, "stat " + path + ": ");
  return file->info();
}

bool exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

Result<void> makeDirs(const std::string& path, unsigned mode) {
  DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return systemFailure(ENOTDIR, "mkdir " + path + ": ");
  }
  std::string parent = dirName(path);
  // The recursion ends at "." for a lone relative name, and where dirName returns the path itself,
  // as it does for "/".
  if (!parent.empty() && parent != path && parent != ".") {
    auto made = makeDirs(parent, mode);
    if (!made) return made;
  }
  if (!CreateDirectoryW(widen(path).c_str(), nullptr)) {
    // Saved because the attribute query below can replace the last error.
    const DWORD err = GetLastError();
    attributes = GetFileAttributesW(widen(path).c_str());
    // The folder may have appeared between the first check and the creation, for instance through
    // another process; that counts as success.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return systemFailure(errnoFromWindows(err), "mkdir " + path + ": ");
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::random_device random;
  // The limit keeps the loop finite should every name be taken; it then ends with EEXIST.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = join(parent.empty() ? std::string(".") : parent, std::string(prefix) + std::to_string(random()));
    // CreateDirectoryW fails on an existing name, so success proves that this call made the
    // folder.
    if (CreateDirectoryW(widen(name).c_str(), nullptr)) return name;
    // Only a name collision is worth another number; a missing parent, for example, would fail
    // each time.
    if (GetLastError() != ERROR_ALREADY_EXISTS) return lastFailure("mkdirtemp " + join(parent, std::string(prefix) + "*") + ": ");
  }
  return systemFailure(EEXIST, "mkdirtemp " + join(parent, std::string(prefix) + "*") + ": ");
}

void removeAll(const std::string& path) {
  const std::wstring w = widen(path);
  DWORD attributes = GetFileAttributesW(w.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // A file, or a link to a folder: remove the entry itself, never its target.
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(w.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    // DeleteFileW refuses a link to a folder, and RemoveDirectoryW then removes the link itself.
    if (!DeleteFileW(w.c_str())) RemoveDirectoryW(w.c_str());
    return;
  }
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((w + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      // Without this the recursion would enter the same folder again or climb to its parent. In a
      // do-while, `continue` still runs FindNextFileW, so the loop moves on.
      if (name == L"." || name == L"..") continue;
      removeAll(path + "\\" + narrow(name));
    } while (FindNextFileW(find, &entry));
    // The search handle refers to the folder and has to be closed before the folder itself can go.
    FindClose(find);
  }
  // Succeeds only on an empty folder; if an entry could not be deleted, the folder stays and
  // nothing is reported.
  RemoveDirectoryW(w.c_str());
}

Result<void> rename(const std::string& from, const std::string& to) {
  // Without the flag an existing target would be an error, unlike on POSIX. Copying is not allowed
  // either, so a file cannot move to another volume.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return lastFailure("rename " + from + " " + to + ": ");
  return {};
}

Result<void> syncDir(const std::string&) {
  // NTFS journals folder entries; there is no folder flush to ask for.
  return {};
}

Result<std::string> makeAbsolute(const std::string& path) {
  if (isAbsolute(path)) return cleanPath(path);
  const std::wstring w = widen(path);
  // The first call only asks for the size, which includes the closing NUL; the second returns the
  // length without it. For C:\data\x that is 10, then 9, and the resize drops the NUL.
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return lastFailure("abs " + path + ": ");
  std::wstring out(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, out.data(), nullptr);
  if (n == 0) return lastFailure("abs " + path + ": ");
  out.resize(n);
  return cleanPath(narrow(out));
}

Result<std::string> executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return lastFailure("executable path: ");
    // A path that does not fit is cut and the full buffer size returned, so only a smaller count
    // is known to be whole; otherwise the buffer doubles and the call is repeated.
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

void restrictNewFiles() {}

Result<std::string> userConfigDir() {
  const wchar_t* appData = _wgetenv(L"AppData");
  // An empty value is treated like a missing one.
  if (appData == nullptr || *appData == L'\0') return failure("%AppData% is not defined");
  return narrow(appData);
}

}  // namespace kovira::files
