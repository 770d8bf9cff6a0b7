// The allow-list of workspace files and their content types.
#include "main/allowed_asset.h"

#include <array>
#include <utility>

#include "common/utf8.h"

namespace kovira {
namespace {

struct AssetType {
  std::string_view extension;
  std::string_view contentType;
};

// The nineteen allowed extensions. The fonts carry no type here: theirs is
// sniffed from the content.
constexpr std::array<AssetType, 19> kAssetTypes{{
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".wasm", "application/wasm"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/vnd.microsoft.icon"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".pdf", "application/pdf"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".ttf", ""},
    {".woff", ""},
    {".woff2", ""},
}};

// Every element non-empty and neither "." nor ".."; "." alone names the top.
bool validElements(std::string_view path) {
  if (path == ".") return true;
  for (;;) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

const AssetType* findType(std::string_view lowerExtension) {
  for (const auto& t : kAssetTypes)
    if (t.extension == lowerExtension) return &t;
  return nullptr;
}

}  // namespace

std::string_view assetExtension(std::string_view path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (path[i] == '/' || path[i] == '\\') break;
    if (path[i] == '.') return path.substr(i);
  }
  return {};
}

std::string lowerExtension(std::string_view extension) {
  std::string out;
  out.reserve(extension.size());
  for (std::size_t i = 0; i < extension.size();) {
    std::size_t width = 1;
    const char32_t c = utf8::decode(extension, i, width);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      out.push_back('i');
    } else if (c == 0x212A) {  // KELVIN SIGN
      out.push_back('k');
    } else {
      // Every other character either has no lower case or a non-ASCII one,
      // which no allowed extension contains: keep it as it is.
      out.append(extension.substr(i, width));
    }
    i += width;
  }
  return out;
}

std::string_view assetContentType(std::string_view lowerExtension) {
  const AssetType* t = findType(lowerExtension);
  return t ? t->contentType : std::string_view{};
}

bool allowedAsset(std::string_view path) {
  if (!utf8::valid(path) || !validElements(path)) return false;
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  if (path.find('/') != std::string_view::npos && path.substr(0, 7) != "Assets/") return false;
  return findType(lowerExtension(assetExtension(path))) != nullptr;
}

}  // namespace kovira
