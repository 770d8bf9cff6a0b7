// POSIX side of the file plumbing: descriptors opened close-on-exec, whole-file
// and folder operations, the executable's path and the user's folders.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/files.h"
#include "files/paths.h"

namespace kovira::files {
namespace {

// Serves both File::info and the path-based stat, so the two report the same fields. A device or
// pipe matches neither test and leaves both flags false.
FileInfo infoOf(const struct stat& st) {
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  return info;
}

// A name with a NUL byte cannot be handed to the system unchanged.
bool hasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace

// The old descriptor is closed before `h` is stored, so `h` must not be the one already held. The
// default of -1 just closes, which makes a second call harmless.
void Handle::reset(std::intptr_t h) {
  if (h_ != -1) ::close(static_cast<int>(h_));
  h_ = h;
}

File::~File() { close(); }

// Moving the Handle leaves -1 in the source, so only one of the two objects ever closes the
// descriptor.
File::File(File&& other) noexcept = default;

File& File::operator=(File&& other) noexcept = default;

Result<File> File::openRead(const std::string& path) {
  // c_str() is read up to its first NUL, so "a\0.png" would open "a". Such a name is refused
  // before any system call.
  if (hasNul(path)) return systemFailure(EINVAL, "open " + path + ": ");
  int fd;
  // A signal can interrupt open before it has a descriptor, so EINTR tries again; any other error
  // ends the loop.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemFailure(errno, "open " + path + ": ");
  return File(fd);
}

Result<File> File::create(const std::string& path, unsigned mode, bool exclusive, bool truncate) {
  // The file is write-only, so reading it back takes a second openRead.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // O_EXCL makes an existing path fail with EEXIST in the same step that would create it, which
  // leaves no gap between a check and the creation.
  if (exclusive) flags |= O_EXCL;
  if (truncate) flags |= O_TRUNC;
  if (hasNul(path)) return systemFailure(EINVAL, "open " + path + ": ");
  int fd;
  // `mode` counts only when the file is new, and the process umask still takes bits away: 0644
  // under a umask of 077 gives 0600.
  do fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemFailure(errno, "open " + path + ": ");
  return File(fd);
}

Result<std::size_t> File::read(char* out, std::size_t size) {
  if (!fd_.valid()) return systemFailure(EBADF, "read: ");
  for (;;) {
    ssize_t n = ::read(static_cast<int>(fd_.get()), out, size);
    // 0 means end of file. A count below `size` is passed on as it is, so a caller that needs more
    // has to call again.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemFailure(errno, "read: ");
  }
}

Result<std::size_t> File::readAt(char* out, std::size_t size, std::uint64_t offset) {
  if (!fd_.valid()) return systemFailure(EBADF, "read: ");
  for (;;) {
    // pread takes its own offset and leaves the file position alone, so calls to read() carry on
    // where they were.
    ssize_t n = ::pread(static_cast<int>(fd_.get()), out, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return systemFailure(errno, "read: ");
  }
}

Result<void> File::writeAll(std::string_view bytes) {
  if (!fd_.valid()) return systemFailure(EBADF, "write: ");
  // write may accept only part of the data: when 4 of 10 bytes go out, the next turn sends the
  // other 6. After a failure the bytes already written stay in the file.
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(fd_.get()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemFailure(errno, "write: ");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<FileInfo> File::info() const {
  struct stat st;
  // On an empty File the descriptor is -1, and fstat itself reports EBADF.
  if (::fstat(static_cast<int>(fd_.get()), &st) != 0) return systemFailure(errno, "stat: ");
  return infoOf(st);
}

Result<void> File::sync() {
  if (::fsync(static_cast<int>(fd_.get())) != 0) return systemFailure(errno, "sync: ");
  return {};
}

void File::close() { fd_.reset(); }

Result<FileInfo> stat(const std::string& path) {
  if (hasNul(path)) return systemFailure(EINVAL, "stat " + path + ": ");
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return systemFailure(errno, "stat " + path + ": ");
  return infoOf(st);
}

bool exists(const std::string& path) {
  if (hasNul(path)) return false;
  struct stat st;
  // Any failure counts as absent, and because links are followed, a link whose target is gone does
  // too.
  return ::stat(path.c_str(), &st) == 0;
}

// Recurses towards the root until it meets an existing folder, then creates the missing ones on
// the way back, each with `mode`.
Result<void> makeDirs(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return systemFailure(ENOTDIR, "mkdir " + path + ": ");
  }
  // Create the parent first, skipping trailing separators and the last element.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  while (i > 0 && path[i - 1] != '/') --i;
  while (i > 1 && path[i - 1] == '/') --i;
  // `i` is now the length of the parent: "a/b/c/" gives 3 for "a/b", and "/a" stops at 1 to keep
  // the "/". A lone relative name gives 0, as its parent is the working folder.
  if (i > 0) {
    auto parent = makeDirs(path.substr(0, i), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // Saved because the stat below can overwrite errno, and the error should tell why mkdir
    // failed.
    const int err = errno;
    // Another process may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return systemFailure(err, "mkdir " + path + ": ");
  }
  return {};
}

Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix) {
  std::string pattern = (parent.empty() ? std::string(".") : parent) + "/";
  pattern += prefix;
  pattern += "XXXXXX";
  // mkdtemp writes the unique suffix over the six X in place, so it needs a writable,
  // NUL-terminated copy. `pattern` stays as it was for the error text.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp creates the folder with owner-only access.
  if (::mkdtemp(buffer.data()) == nullptr)
    return systemFailure(errno, "mkdirtemp " + pattern.substr(0, pattern.size() - 6) + "*: ");
  return std::string(buffer.data());
}

namespace {
int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
  // FTW_DP is a folder whose contents have been visited already, which is the only time rmdir can
  // succeed.
  if (type == FTW_DP) ::rmdir(path);
  else ::unlink(path);
  // Any other value would stop the walk; an entry that cannot be removed is passed over and the
  // rest still goes.
  return 0;
}
}  // namespace

void removeAll(const std::string& path) {
  if (path.empty()) return;
  struct stat st;
  // lstat looks at the link itself, so a link to a folder takes the unlink branch below instead of
  // being walked.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // Depth first without following links: a link is removed, never its target.
  ::nftw(path.c_str(), removeEntry, 32, FTW_DEPTH | FTW_PHYS);
}

Result<void> rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return systemFailure(errno, "rename " + from + " " + to + ": ");
  return {};
}

Result<void> syncDir(const std::string& path) {
  // O_DIRECTORY makes anything but a folder fail here with ENOTDIR rather than be flushed as a
  // file.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemFailure(errno, "open " + path + ": ");
  const int rc = ::fsync(fd);
  // Kept before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return systemFailure(err, "sync " + path + ": ");
  return {};
}

Result<std::string> makeAbsolute(const std::string& path) {
  if (isAbsolute(path)) return cleanPath(path);
  std::vector<char> buffer(PATH_MAX);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE only says that the buffer is too small, so it is doubled; every other error is final.
    if (errno != ERANGE) return systemFailure(errno, "getwd: ");
    buffer.resize(buffer.size() * 2);
  }
  return join(buffer.data(), path);
}

Result<std::string> executablePath() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return systemFailure(errno, "readlink /proc/self/exe: ");
    // readlink adds no NUL and cuts a long path without an error. A full buffer may therefore hold
    // a cut path, and only a shorter result is accepted.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

void restrictNewFiles() { ::umask(077); }

Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty variable counts as unset and falls through to $HOME.
  if (xdg != nullptr && *xdg != '\0') {
    // A relative value is an error and does not fall back to $HOME.
    if (!isAbsolute(xdg)) return failure("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return failure("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return std::string(home) + "/.config";
}

}  // namespace kovira::files
