// Content types: the service's fixed table by extension, and sniffing from
// the first bytes of a content by the MIME sniffing rules.
#include <array>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "http/http.h"

namespace kovira::http {
namespace {

// Finds a content type in two independent ways. typeByExtension looks the lowered extension up in
// a fixed table and returns an empty string when it has no entry. sniffContentType runs the first
// bytes through a chain of signature tests in which the first match wins, and falls back to plain
// text or octet-stream, so it always names a type. The match helpers hold no state and are given
// views that they only read.
struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Fonts (.ttf, .woff, .woff2) are deliberately absent: their type comes from their signature.
constexpr std::array kTypes{
    ExtensionType{".html", "text/html; charset=utf-8"},
    ExtensionType{".js", "text/javascript; charset=utf-8"},
    ExtensionType{".css", "text/css; charset=utf-8"},
    ExtensionType{".json", "application/json"},
    ExtensionType{".wasm", "application/wasm"},
    ExtensionType{".png", "image/png"},
    ExtensionType{".jpg", "image/jpeg"},
    ExtensionType{".jpeg", "image/jpeg"},
    ExtensionType{".gif", "image/gif"},
    ExtensionType{".webp", "image/webp"},
    ExtensionType{".svg", "image/svg+xml"},
    ExtensionType{".ico", "image/vnd.microsoft.icon"},
    ExtensionType{".mp4", "video/mp4"},
    ExtensionType{".webm", "video/webm"},
    ExtensionType{".pdf", "application/pdf"},
    ExtensionType{".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    // Media that the studio imports and exports.
    ExtensionType{".mp3", "audio/mpeg"},
    ExtensionType{".wav", "audio/wav"},
    ExtensionType{".m4a", "audio/mp4"},
    ExtensionType{".aac", "audio/aac"},
    ExtensionType{".ogg", "audio/ogg"},
    ExtensionType{".opus", "audio/ogg"},
    ExtensionType{".flac", "audio/flac"},
    ExtensionType{".mov", "video/quicktime"},
    ExtensionType{".m4v", "video/mp4"},
    ExtensionType{".mkv", "video/x-matroska"},
    ExtensionType{".avi", "video/x-msvideo"},
    ExtensionType{".bmp", "image/bmp"},
    ExtensionType{".avif", "image/avif"},
    ExtensionType{".txt", "text/plain; charset=utf-8"},
};

// Vertical tab (0x0B) is not a blank here, and isText counts it as binary.
bool isWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// An HTML tag name, compared without regard to case and ended by a blank or '>'.
std::string_view matchHtml(std::string_view data, std::string_view tag) {
  // The byte after the tag must be present too, so a content that ends right after "<HTML" does
  // not match.
  if (data.size() < tag.size() + 1) return {};
  for (std::size_t i = 0; i < tag.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(tag[i]);
    unsigned char d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 raises a lower-case letter: 'h' (0x68) becomes 'H' (0x48). This is done
    // only where the tag has a letter, which is why the tags must be written in capitals.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return {};
  }
  const char end = data[tag.size()];
  // The ending keeps a short tag from matching a longer one: "<B" does not take "<BR>", nor "<A"
  // "<abbr>". The order of the tag list therefore does not matter.
  if (end != ' ' && end != '>') return {};
  return "text/html; charset=utf-8";
}

// Compares data & mask with the pattern byte by byte. The mask must be at least as long as the
// pattern, and the pattern must hold zero wherever the mask does, or nothing can match.
bool matchMasked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i]))
      return false;
  return true;
}

bool matchMp4(std::string_view data) {
  if (data.size() < 12) return false;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  const std::uint32_t boxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The whole box must lie within the bytes given, which also keeps the brand reads below in
  // range. Boxes of 0, 4 or 8 bytes pass this test but leave the loop nothing to read.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. With a box size of 24 the loop reads the major brand at 8 and the
  // compatible ones at 16 and 20; comparing three bytes accepts both "mp41" and "mp42".
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the major brand's version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Rejects control bytes other than tab, line feed, form feed, carriage return and escape. Bytes
// from 0x80 up pass unchecked, so UTF-8 counts as text, and so does an empty content.
bool isText(std::string_view data) {
  for (const char c : data) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// A signature compared from the first byte, without a mask. One that contains a zero byte needs
// the sv suffix: a plain literal would end at that byte, and "\x00\x00\x01\x00" would become an
// empty prefix that matches everything.
struct Exact {
  std::string_view signature;
  std::string_view type;
};

}  // namespace

std::string typeByExtension(std::string_view name) {
  // Searching for separators as well confines the dot to the last element: in "v1.2/readme" the
  // last hit is the '/', so there is no extension.
  const std::size_t dot = name.find_last_of("./\\");
  if (dot == std::string_view::npos || name[dot] != '.') return {};
  // Table entries must be in lower case and include the dot, since they are compared with this
  // lowered text.
  const std::string extension = ascii::lowered(name.substr(dot));
  for (const auto& entry : kTypes)
    if (entry.extension == extension) return std::string(entry.type);
  return {};
}

std::string sniffContentType(std::string_view head) {
  // Nothing past this point affects the answer; an "ftyp" box longer than 512 bytes, for one, is
  // not recognised.
  if (head.size() > 512) head = head.substr(0, 512);
  std::size_t firstNonWs = 0;
  while (firstNonWs < head.size() && isWhitespace(static_cast<unsigned char>(head[firstNonWs]))) ++firstNonWs;
  // Only the HTML, XML and plain text tests may skip leading blanks. The other signatures must
  // stand at the very start, so they use head.
  const std::string_view text = head.substr(firstNonWs);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",   "<P",   "<!--"};
  for (const auto tag : kHtmlTags)
    if (auto type = matchHtml(text, tag); !type.empty()) return std::string(type);
  if (matchMasked(text, "\xFF\xFF\xFF\xFF\xFF", "<?xml")) return "text/xml; charset=utf-8";
  if (head.starts_with("%PDF-")) return "application/pdf";
  if (head.starts_with("%!PS-Adobe-")) return "application/postscript";

  // Byte order marks.
  if (matchMasked(head, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (matchMasked(head, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  // The masked fourth byte must exist, though its value is free. A content of just the three mark
  // bytes falls through to isText and gets the same type.
  if (matchMasked(head, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

  static constexpr Exact kImages[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"}, {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},                    {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const auto& e : kImages)
    if (head.starts_with(e.signature)) return std::string(e.type);
  // Bytes 4 to 7 hold the RIFF length, which varies and is masked out. The form name at byte 8
  // tells WebP, AVI and WAVE apart.
  if (matchMasked(head, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
    return "image/webp";
  if (head.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";

  // Audio and video, in the prescribed order.
  if (head.starts_with(".snd")) return "audio/basic";
  // The literal is split because 'A' is a hex digit and would otherwise be read as part of the
  // "\x00" escape; "AVI " below needs the same.
  if (matchMasked(head, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv))
    return "audio/aiff";
  if (head.starts_with("ID3")) return "audio/mpeg";
  if (head.starts_with("OggS\x00"sv)) return "application/ogg";
  if (head.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (matchMasked(head, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv))
    return "video/avi";
  if (matchMasked(head, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv))
    return "audio/wave";
  if (matchMp4(head)) return "video/mp4";
  // Matroska files begin with the same EBML bytes, so sniffing calls them WebM too; only the
  // extension table knows .mkv.
  if (head.starts_with("\x1A\x45\xDF\xA3")) return "video/webm";

  // Fonts: an embedded OpenType font carries "LP" after 34 bytes of anything.
  if (head.size() >= 36 && head.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr Exact kFonts[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"}, {"OTTO", "font/otf"},   {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},              {"wOF2", "font/woff2"},
  };
  for (const auto& e : kFonts)
    if (head.starts_with(e.signature)) return std::string(e.type);

  // Formats built on zip, such as .docx, sniff as plain zip; their own type comes from the
  // extension table.
  static constexpr Exact kArchives[] = {
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kArchives)
    if (head.starts_with(e.signature)) return std::string(e.type);

  // Must come after the signatures, because contents such as "%PDF-" or "GIF89a" consist of text
  // bytes at the start and would be taken here.
  if (isText(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace kovira::http
