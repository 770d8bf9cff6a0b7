// A folder handle that opens names only beneath its folder. Linux's openat2
// with RESOLVE_BENEATH does the guarded look-up in the kernel; elsewhere, and
// on kernels without it, each element is opened with O_NOFOLLOW and symbolic
// links are resolved here, with the folders entered so far kept as handles so
// that ".." never climbs above the root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "files/confined_root.h"
#include "files/files.h"

namespace kovira::files {
namespace {

constexpr int kMaxLinks = 40;     // links followed in one name, as the kernel allows
constexpr int kMaxRetries = 16;   // a name that keeps changing under the walk

std::atomic<ConfinedLookup> gLookup{ConfinedLookup::Kernel};
// -1 not yet known, 0 the kernel has no openat2, 1 it has.
std::atomic<int> gKernelHas{-1};

// Descriptors of the folders entered below the root, closed on every way out.
class FolderStack {
 public:
  explicit FolderStack(int root) : root_(root) {}
  ~FolderStack() {
    for (int fd : fds_) ::close(fd);
  }
  FolderStack(const FolderStack&) = delete;
  FolderStack& operator=(const FolderStack&) = delete;
  int current() const { return fds_.empty() ? root_ : fds_.back(); }
  void push(int fd) { fds_.push_back(fd); }
  bool pop() {
    if (fds_.empty()) return false;
    ::close(fds_.back());
    fds_.pop_back();
    return true;
  }

 private:
  int root_;
  std::vector<int> fds_;
};

// Splits at '/', dropping empty and "." elements. Sets `folder` when the name
// ends in a way that demands a folder ("a/", "a/.").
void splitInto(std::string_view name, std::deque<std::string>& out, bool& folder) {
  std::deque<std::string> parts;
  folder = false;
  for (;;) {
    const auto slash = name.find('/');
    const std::string_view element = name.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (element.empty() || element == ".") {
      if (last) folder = true;
    } else {
      parts.emplace_back(element);
    }
    if (last) break;
    name.remove_prefix(slash + 1);
  }
  out.insert(out.begin(), parts.begin(), parts.end());
}

int openNoFollow(int dir, const char* name, int flags) {
  int fd;
  do fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

#if defined(O_PATH)
// Opens an element as itself, links included, without touching its content.
constexpr int kProbeFlags = O_PATH;
constexpr int kStatFlags = O_PATH;
#else
constexpr int kProbeFlags = O_RDONLY | O_NONBLOCK;
constexpr int kStatFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
#endif

// Reads the target of the link `name` in `dir`; `fd` is the link itself when
// the system could open it as such, else -1.
bool readLink(int dir, int fd, const std::string& name, std::string& target) {
  char buffer[4096];
  const ssize_t n = fd >= 0 ? ::readlinkat(fd, "", buffer, sizeof buffer)
                            : ::readlinkat(dir, name.c_str(), buffer, sizeof buffer);
  if (n < 0) return false;
  if (static_cast<std::size_t>(n) >= sizeof buffer) {
    errno = ENAMETOOLONG;
    return false;
  }
  target.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

// Opens `name` beneath `root` with `flags` one element at a time. Returns the
// descriptor, or -1 with errno set; EXDEV means the name leads outside.
int walkBeneath(int root, std::string_view name, int flags) {
  if (name.empty()) {
    errno = ENOENT;
    return -1;
  }
  if (name.front() == '/') {
    errno = EXDEV;
    return -1;
  }
  std::deque<std::string> parts;
  bool folder = false;
  splitInto(name, parts, folder);
  FolderStack folders(root);
  int links = 0, retries = 0;
  while (!parts.empty()) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    if (part == "..") {
      if (!folders.pop()) {
        errno = EXDEV;
        return -1;
      }
      continue;
    }
    const bool last = parts.empty();
    const int dir = folders.current();
    struct stat st {};
    int fd = openNoFollow(dir, part.c_str(), kProbeFlags);
    bool link = false;
    if (fd < 0) {
      // Systems that cannot open a link as itself refuse it with ELOOP (EMLINK on some).
      if (errno != ELOOP && errno != EMLINK) return -1;
      link = true;
    } else if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      errno = err;
      return -1;
    } else {
      link = S_ISLNK(st.st_mode);
    }
    if (link) {
      std::string target;
      const bool ok = readLink(dir, fd, part, target);
      const int err = errno;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        // The link was replaced between the open and the read: look again.
        if (err == EINVAL && ++retries < kMaxRetries) {
          parts.push_front(std::move(part));
          continue;
        }
        errno = err;
        return -1;
      }
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return -1;
      }
      if (target.empty()) {
        errno = ENOENT;
        return -1;
      }
      if (target.front() == '/') {  // absolute links are refused, wherever they point
        errno = EXDEV;
        return -1;
      }
      bool linkFolder = false;
      splitInto(target, parts, linkFolder);
      if (last && linkFolder) folder = true;
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = ENOTDIR;
        return -1;
      }
      folders.push(fd);
      continue;
    }
    if (folder && !S_ISDIR(st.st_mode)) {
      ::close(fd);
      errno = ENOTDIR;
      return -1;
    }
#if defined(O_PATH)
    if ((flags & O_PATH) != 0) return fd;
#endif
    // Open the element for real and make sure it is the one just examined.
    int real = openNoFollow(dir, part.c_str(), flags);
    if (real < 0) {
      const int err = errno;
      ::close(fd);
      if (err == ELOOP && ++retries < kMaxRetries) {  // became a link meanwhile
        parts.push_front(std::move(part));
        continue;
      }
      errno = err;
      return -1;
    }
    struct stat again;
    const bool same = ::fstat(real, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino;
    ::close(fd);
    if (same) return real;
    ::close(real);
    if (++retries >= kMaxRetries) {
      errno = EAGAIN;
      return -1;
    }
    parts.push_front(std::move(part));
  }
  // The name ends on a folder that has been entered (or on the root itself).
  int fd;
  do fd = ::openat(folders.current(), ".", flags | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  return fd;
}

#if defined(__linux__) && defined(SYS_openat2)
// openat2 beneath `root`; -1 with errno ENOSYS when the kernel lacks it.
int kernelBeneath(int root, const std::string& name, int flags) {
  struct open_how how {};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, name.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN: a rename raced with a ".." look-up; the kernel asks for a retry.
    if (errno == EINTR || (errno == EAGAIN && attempt < kMaxRetries)) continue;
    return -1;
  }
}
#endif

// Opens `name` beneath `root` with the configured look-up.
int openBeneath(int root, const std::string& name, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
  if (gLookup.load() == ConfinedLookup::Kernel && gKernelHas.load() != 0) {
    const int fd = kernelBeneath(root, name, flags);
    if (fd >= 0 || errno != ENOSYS) {
      if (fd >= 0) gKernelHas.store(1);
      return fd;
    }
    gKernelHas.store(0);
  }
#endif
  return walkBeneath(root, name, flags);
}

Unexpected openFailure(int err, std::string_view name) {
  const std::string prefix = "openat " + std::string(name) + ": ";
  if (err == EXDEV) return failure(prefix + "path escapes from parent", EXDEV);
  return systemFailure(err, prefix);
}

// Checks the name, then opens it with `flags`.
Result<int> resolve(std::intptr_t root, std::string_view name, int flags) {
  if (root < 0) return systemFailure(EBADF, "openat " + std::string(name) + ": ");
  if (name.find('\0') != std::string_view::npos) return openFailure(EINVAL, name);
  const int fd = openBeneath(static_cast<int>(root), std::string(name), flags);
  if (fd < 0) return openFailure(errno, name);
  return fd;
}

}  // namespace

bool kernelLookupAvailable() {
#if defined(__linux__) && defined(SYS_openat2)
  if (gKernelHas.load() < 0) {
    const int fd = kernelBeneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY);
    if (fd >= 0) ::close(fd);
    gKernelHas.store(fd >= 0 || errno != ENOSYS ? 1 : 0);
  }
  return gKernelHas.load() == 1;
#else
  return false;
#endif
}

ConfinedLookup setConfinedLookup(ConfinedLookup lookup) { return gLookup.exchange(lookup); }

ConfinedRoot::~ConfinedRoot() { close(); }

ConfinedRoot::ConfinedRoot(ConfinedRoot&& other) noexcept = default;

ConfinedRoot& ConfinedRoot::operator=(ConfinedRoot&& other) noexcept = default;

Result<ConfinedRoot> ConfinedRoot::open(const std::string& folder) {
  int fd;
  do fd = ::open(folder.c_str(), kStatFlags | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemFailure(errno, "open " + folder + ": ");
  ConfinedRoot root;
  root.fd_.reset(fd);
  return root;
}

Result<File> ConfinedRoot::openRead(std::string_view name) const {
  // Non-blocking, so that a named pipe cannot hold the open; cleared below
  // (of the flags F_SETFL sets, the open asked for no other).
  auto fd = resolve(fd_.get(), name, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return fd.error();
  ::fcntl(*fd, F_SETFL, 0);
  return File(*fd);
}

Result<FileInfo> ConfinedRoot::stat(std::string_view name) const {
  auto fd = resolve(fd_.get(), name, kStatFlags);
  if (!fd) return fd.error();
  struct stat st;
  const bool ok = ::fstat(*fd, &st) == 0;
  const int err = errno;
  ::close(*fd);
  if (!ok) return systemFailure(err, "stat " + std::string(name) + ": ");
  FileInfo info;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.modifiedSeconds = static_cast<std::int64_t>(st.st_mtim.tv_sec);
  info.regular = S_ISREG(st.st_mode);
  info.directory = S_ISDIR(st.st_mode);
  return info;
}

void ConfinedRoot::close() { fd_.reset(); }

}  // namespace kovira::files
