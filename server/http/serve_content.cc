// File answers: content type, modification-time preconditions, byte ranges,
// streamed from the file (or from memory for a rewritten page).
#include <cerrno>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "files/files.h"
#include "http/dates.h"
#include "http/http.h"
#include "http/ranges.h"

namespace kovira::http {
namespace {

// File and memory answers share one path: the entry points supply a callback that reads the first
// bytes and one that writes a span, and the common part decides what to answer. Preconditions come
// first and may end the answer with 304 or 412; then the content type is settled, the range picks
// 200, 206 or 416, and the body follows the header. A condition that does not apply yields none,
// which lets the next header be consulted. Entity tags are compared with the Etag already on the
// writer, so a handler has to set it beforehand.
enum class Cond { none, yes, no };

// The leading entity tag of a list and what follows it; empty when malformed.
std::pair<std::string_view, std::string_view> scanEtag(std::string_view s) {
  s = ascii::trim(s);
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  // The prefix was matched inside s, so start is at most s.size() and the subtraction cannot wrap.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    // Prefix and quotes stay in the tag: W/"a", "b" splits into W/"a" and the rest from the comma
    // on.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// A weak tag begins with W, so it fails even against itself, and so does a missing Etag.
bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

// Weakness is ignored on both sides: W/"a" matches "a". The views are copies, so the caller's tags
// keep their prefix.
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks an If-Match / If-None-Match list; `onTag` returns true to stop with a match.
Cond scanList(std::string_view list, Cond onStar, Cond onMatch, Cond otherwise,
              const std::function<bool(std::string_view)>& matches) {
  for (;;) {
    list = ascii::trim(list);
    if (list.empty()) break;
    // Commas are skipped one at a time, which also passes over empty list items and the comma left
    // in front by the previous round.
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return onStar;
    auto [tag, rest] = scanEtag(list);
    // A malformed tag ends the walk: tags before it have been compared, those after it are not
    // looked at.
    if (tag.empty()) break;
    if (matches(tag)) return onMatch;
    list = rest;
  }
  return otherwise;
}

Cond checkIfMatch(const Request& r, ResponseWriter& w) {
  const std::string_view list = r.headers.get("If-Match");
  if (list.empty()) return Cond::none;
  const std::string etag(w.header().get("Etag"));
  // Without an Etag on the writer no tag can match, so any list but one reaching "*" gives no, and
  // with it a 412.
  return scanList(list, Cond::yes, Cond::yes, Cond::no, [&](std::string_view t) { return strongMatch(t, etag); });
}

Cond checkIfNoneMatch(const Request& r, ResponseWriter& w) {
  const std::string_view list = r.headers.get("If-None-Match");
  if (list.empty()) return Cond::none;
  const std::string etag(w.header().get("Etag"));
  // The outcomes are reversed against If-Match: here a match means the client already has this
  // content, so the condition fails.
  return scanList(list, Cond::no, Cond::no, Cond::yes, [&](std::string_view t) { return weakMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& r, std::int64_t modified) {
  const std::string_view value = r.headers.get("If-Unmodified-Since");
  // A modification time of 0 stands for unknown, which switches the date conditions off; an
  // unreadable date does the same below.
  if (value.empty() || modified == 0) return Cond::none;
  auto t = parseHttpDate(value);
  if (!t) return Cond::none;
  return modified <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Request& r, std::int64_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  const std::string_view value = r.headers.get("If-Modified-Since");
  if (value.empty() || modified == 0) return Cond::none;
  auto t = parseHttpDate(value);
  if (!t) return Cond::none;
  // Equal times count as not modified: with both at 1000 the answer is no, leading to 304.
  return modified <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(const Request& r, ResponseWriter& w, std::int64_t modified) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::none;
  const std::string_view value = r.headers.get("If-Range");
  if (value.empty()) return Cond::none;
  // A well-formed tag decides alone; the value is tried as a date only when no tag can be read
  // from it.
  if (auto [tag, rest] = scanEtag(value); !tag.empty())
    return strongMatch(tag, w.header().get("Etag")) ? Cond::yes : Cond::no;
  if (modified == 0) return Cond::no;
  auto t = parseHttpDate(value);
  // The date must be equal, not merely later, or the client's partial copy could belong to
  // different content.
  return t && *t == modified ? Cond::yes : Cond::no;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.remove("Content-Type");
  h.remove("Content-Length");
  h.remove("Content-Encoding");
  // With an Etag present the tag is enough to identify the content. The fields are removed before
  // writeHeader because Writer copies them into its header text during that call.
  if (!h.get("Etag").empty()) h.remove("Last-Modified");
  w.writeHeader(304);
}

// Applies the preconditions; true when they already answered. `range` is
// the Range header still to honour.
bool checkPreconditions(const Request& r, ResponseWriter& w, std::int64_t modified, std::string_view& range) {
  Cond c = checkIfMatch(r, w);
  // The date is consulted only when If-Match is absent; a tag list that passed is not overruled by
  // it.
  if (c == Cond::none) c = checkIfUnmodifiedSince(r, modified);
  if (c == Cond::no) {
    w.writeHeader(412);
    return true;
  }
  switch (checkIfNoneMatch(r, w)) {
    case Cond::no:
      // For other methods a match means the request must not be carried out, hence 412 and not
      // 304.
      if (r.method == "GET" || r.method == "HEAD") writeNotModified(w);
      else w.writeHeader(412);
      return true;
    case Cond::none:
      if (checkIfModifiedSince(r, modified) == Cond::no) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::yes:
      break;
  }
  range = r.headers.get("Range");
  // Clearing the range turns a stale partial request into a full 200 answer, since parseRange
  // takes empty text as ok with no ranges.
  if (!range.empty() && checkIfRange(r, w, modified) == Cond::no) range = {};
  return false;
}

// The shared answer: `sniff` gives the first bytes when the type is unknown,
// `send` writes `length` bytes from `offset`.
void serveContent(const Request& r, ResponseWriter& w, std::string_view name, std::int64_t modified,
                  std::uint64_t size, const std::function<std::string()>& sniff,
                  const std::function<void(std::uint64_t, std::uint64_t)>& send) {
  // Set ahead of the preconditions, so a 304 without an Etag still carries it.
  if (modified != 0) w.header().set("Last-Modified", httpDate(modified));
  std::string_view range;
  if (checkPreconditions(r, w, modified, range)) return;

  // A type set by the handler wins; content is read for sniffing only when the extension gives
  // none either.
  if (!w.header().has("Content-Type")) {
    std::string type = typeByExtension(name);
    if (type.empty()) type = sniffContentType(sniff());
    w.header().set("Content-Type", std::move(type));
  }

  int status = 200;
  std::uint64_t offset = 0, length = size;
  const RangeParse parsed = parseRange(range, size);
  if (parsed.status != RangeStatus::ok) {
    if (parsed.status == RangeStatus::noOverlap) {
      w.header().set("Content-Range", "bytes */" + std::to_string(size));
      plainError(w, 416, "invalid range: failed to overlap");
    } else {
      plainError(w, 416, "invalid range");
    }
    return;
  }
  // Several ranges are answered with the whole content.
  if (parsed.ranges.size() == 1) {
    offset = parsed.ranges[0].start;
    length = parsed.ranges[0].length;
    status = 206;
    char value[80];
    // The last position is inclusive: offset 90 and length 10 of 100 give "bytes 90-99/100". A
    // parsed range is never empty, so the subtraction cannot go below offset.
    std::snprintf(value, sizeof value, "bytes %llu-%llu/%llu", static_cast<unsigned long long>(offset),
                  static_cast<unsigned long long>(offset + length - 1), static_cast<unsigned long long>(size));
    w.header().set("Content-Range", value);
  }
  w.header().set("Accept-Ranges", "bytes");
  // With an encoding set, length is not declared here, and Writer then buffers the body and counts
  // it itself.
  if (w.header().get("Content-Encoding").empty()) w.header().set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  if (r.method != "HEAD" && length > 0) send(offset, length);
}

}  // namespace

void serveFile(const Request& r, ResponseWriter& w, std::string_view name, files::File& file,
               const files::FileInfo& info, bool withModTime) {
  // Passing 0 leaves out Last-Modified and makes the date conditions not apply.
  const std::int64_t modified = withModTime ? info.modifiedSeconds : 0;
  serveContent(
      r, w, name, modified, info.size,
      [&] {
        std::string head(512, '\0');
        auto n = file.readAt(head.data(), head.size(), 0);
        // A failed read leaves an empty head, and a short file is cut to what was read, so padding
        // zeros do not reach the sniffer.
        head.resize(n ? *n : 0);
        return head;
      },
      [&](std::uint64_t offset, std::uint64_t length) { w.writeFile(file, offset, length); });
}

void serveBytes(const Request& r, ResponseWriter& w, std::string_view name, std::string_view content) {
  // The time is 0, so only entity tags can make this content conditional. The callbacks capture by
  // reference, which holds because serveContent finishes before this returns.
  serveContent(
      r, w, name, 0, content.size(), [&] { return std::string(content.substr(0, 512)); },
      [&](std::uint64_t offset, std::uint64_t length) {
        w.write(content.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length)));
      });
}

void servePath(const Request& r, ResponseWriter& w, const std::string& path) {
  auto file = files::File::openRead(path);
  if (!file) {
    const int code = file.error().code;
    // A path that runs through a plain file (ENOTDIR) is reported like a missing one.
    if (code == ENOENT || code == ENOTDIR) plainError(w, 404, "404 page not found");
    else if (code == EACCES || code == EPERM) plainError(w, 403, "403 Forbidden");
    else plainError(w, 500, "500 Internal Server Error");
    return;
  }
  auto info = file->info();
  if (!info) {
    plainError(w, 500, "500 Internal Server Error");
    return;
  }
  // Opening a directory for reading can succeed, so it has to be sorted out here before its size
  // is used.
  if (info->directory) {
    plainError(w, 404, "404 page not found");
    return;
  }
  // The path doubles as the name whose extension selects the type.
  serveFile(r, w, path, *file, *info);
}

}  // namespace kovira::http
