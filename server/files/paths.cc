// Lexical path helpers shared by every platform: joining, cleaning, the
// folder and last element of a name.
#include <string>
#include <string_view>

#include "files/files.h"
#include "files/paths.h"

namespace kovira::files {
namespace {

#if defined(_WIN32)
// Works on the text of names alone and never looks at the disk. cleanPath is the core: join and
// dirName pass their results through it, while isAbsolute and baseName read the name as given. The
// platform branch supplies the separator and volumeLength, which keeps a drive or share prefix out
// of the cleaning and is zero elsewhere.
constexpr char kSeparator = '\\';
bool isSeparator(char c) { return c == '/' || c == '\\'; }
// Length of a leading drive ("C:") or share ("\\host\share") prefix.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')))
    return 2;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !isSeparator(p[i])) ++i;
    if (i < p.size()) {
      ++i;
      while (i < p.size() && !isSeparator(p[i])) ++i;
    }
    return i;
  }
  return 0;
}
#else
constexpr char kSeparator = '/';
bool isSeparator(char c) { return c == '/'; }
std::size_t volumeLength(std::string_view) { return 0; }
#endif

}  // namespace

std::string cleanPath(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::string volume(path.substr(0, vol));
  path.remove_prefix(vol);
  if (path.empty()) return volume.empty() ? std::string(".") : volume + ".";
  const bool rooted = isSeparator(path[0]);
  std::string out;
  std::size_t dotdot = 0;  // length of out that ".." cannot remove
  if (rooted) {
    out.push_back(kSeparator);
    dotdot = 1;
  }
  std::size_t r = 0;
  const std::size_t n = path.size();
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element with the separator before it: "a/b" becomes "a". The scan stops
        // at dotdot, so "/a" becomes "/" and keeps its root.
        std::size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(out[w])) --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative name may climb, so the ".." stays and dotdot moves behind it: "../../a" comes
        // out unchanged. In a rooted name it vanishes, "/../a" giving "/a".
        if (!out.empty()) out.push_back(kSeparator);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(kSeparator);
      while (r < n && !isSeparator(path[r])) out.push_back(path[r++]);
    }
  }
  if (out.empty()) out = ".";
  return volume + out;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return {};
  // Adding a separator after an empty first part would turn "b" into the rooted "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string both(a);
  both.push_back(kSeparator);
  both += b;
  return cleanPath(both);
}

bool isAbsolute(std::string_view path) {
#if defined(_WIN32)
  const std::size_t vol = volumeLength(path);
  if (vol == 0) return false;
  if (vol > 2) return true;  // a share is always absolute
  // "C:foo" depends on the drive's current folder, so a drive needs a separator after it.
  return path.size() > 2 && isSeparator(path[2]);
#else
  return !path.empty() && path[0] == '/';
#endif
}

std::string dirName(std::string_view path) {
  const std::size_t vol = volumeLength(path);
  std::size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1])) --i;
  // The slice keeps its final separator, so "/b" yields "/" and not "."; a bare "b" leaves an
  // empty slice, which becomes ".".
  std::string dir = cleanPath(path.substr(vol, i - vol));
  return std::string(path.substr(0, vol)) + dir;
}

std::string baseName(std::string_view name) {
  if (name.empty()) return ".";
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  if (name.empty()) return "/";
  // Both separators count on every platform here, unlike in isSeparator.
  const std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

}  // namespace kovira::files
