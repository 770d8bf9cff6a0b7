// File-system plumbing: an opened file, a confined root that refuses names
// leading outside its folder, and the few folder operations the service needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/reader.h"
#include "common/result.h"

namespace kovira::files {

struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t modifiedSeconds = 0;  // seconds since the epoch, UTC
  bool regular = false;              // no folder, link, pipe, socket or device bit set
  bool directory = false;
};

// The move-only owner of one platform handle (a descriptor, or a Windows
// HANDLE), held as an integer so that headers stay free of platform types;
// -1 holds none. Every file, folder and pipe handle of the service is one.
class Handle {
 public:
  Handle() = default;
  explicit Handle(std::intptr_t h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  std::intptr_t get() const { return h_; }
  bool valid() const { return h_ != -1; }
  std::intptr_t release() {
    const std::intptr_t h = h_;
    h_ = -1;
    return h;
  }
  // Closes the handle held, if any, and holds `h`.
  void reset(std::intptr_t h = -1);

 private:
  std::intptr_t h_ = -1;
};

// An open file, closed on destruction.
class File : public Reader {
 public:
  File() = default;
  explicit File(std::intptr_t fd) : fd_(fd) {}
  ~File() override;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens for reading. Error codes keep the platform's number (ENOENT, EACCES, ...).
  static Result<File> openRead(const std::string& path);
  // Creates a file for writing only with `mode` (owner-only by default); `exclusive` refuses an existing one.
  static Result<File> create(const std::string& path, unsigned mode = 0600, bool exclusive = false,
                             bool truncate = true);

  Result<std::size_t> read(char* out, std::size_t size) override;
  Result<std::size_t> readAt(char* out, std::size_t size, std::uint64_t offset);
  Result<void> writeAll(std::string_view bytes);
  Result<FileInfo> info() const;
  Result<void> sync();  // flush to disk
  void close();

  bool valid() const { return fd_.valid(); }
  std::intptr_t native() const { return fd_.get(); }

 private:
  Handle fd_;
};

// A folder handle through which only names inside the folder can be reached:
// "..", absolute names and symbolic links that lead outside are refused, also
// through links inside. Names use '/' as separator.
class ConfinedRoot {
 public:
  ConfinedRoot() = default;
  ~ConfinedRoot();
  ConfinedRoot(ConfinedRoot&& other) noexcept;
  ConfinedRoot& operator=(ConfinedRoot&& other) noexcept;

  static Result<ConfinedRoot> open(const std::string& folder);

  Result<File> openRead(std::string_view name) const;
  // Status of `name`, links followed (only inside the root).
  Result<FileInfo> stat(std::string_view name) const;
  void close();

 private:
  Handle fd_;
};

// Whole-file helpers.
Result<std::string> readAll(const std::string& path);
// Writes `bytes` to a new or emptied file with `mode`; no flush to disk.
Result<void> writeAll(const std::string& path, std::string_view bytes, unsigned mode = 0600);
Result<FileInfo> stat(const std::string& path);  // links followed
bool exists(const std::string& path);

// Creates `path` and missing parents with `mode`; existing folders are fine.
Result<void> makeDirs(const std::string& path, unsigned mode = 0700);
// Creates a new folder "<parent>/<prefix><unique suffix>" with owner-only access.
Result<std::string> makeTempDir(const std::string& parent, std::string_view prefix);
// Removes a file or a folder with everything in it; a missing path is fine.
void removeAll(const std::string& path);
Result<void> rename(const std::string& from, const std::string& to);
// Flushes a folder's entries to disk (after a rename into it).
Result<void> syncDir(const std::string& path);
// The names (UTF-8) of the folders in `path`, links left out; what could be
// listed when the listing fails part-way, nothing when it cannot start.
std::vector<std::string> subfolderNames(const std::string& path);

// Path helpers (the platform's separator).
std::string join(std::string_view a, std::string_view b);
bool isAbsolute(std::string_view path);
Result<std::string> makeAbsolute(const std::string& path);
std::string dirName(std::string_view path);
// The last element of a name, '/' and '\' both separating.
std::string baseName(std::string_view name);

// Makes every file and folder that this process and its children create from
// now on owner-only, whatever mode the creating call asks for (a umask of 077;
// nothing to do on Windows, where new files take the owner-only data folder's rights).
void restrictNewFiles();

// Full path of the running executable.
Result<std::string> executablePath();
// The per-user configuration folder ($XDG_CONFIG_HOME, else $HOME/.config; on
// Windows the roaming application-data folder); an error when neither is known.
Result<std::string> userConfigDir();

}  // namespace kovira::files
