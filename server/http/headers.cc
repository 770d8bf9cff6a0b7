// Header fields in arrival order with case-blind names.
#include <string>
#include <string_view>

#include "common/ascii.h"
#include "http/http.h"

namespace kovira::http {
namespace {

// Keeps header fields as a flat list of name and value pairs, so a lookup scans from the front and
// the earliest match wins. Every name comparison goes through one case-blind helper. The
// plain-text error answer edits that list through the response writer, and does so before the
// status is sent.
constexpr auto sameName = ascii::equalFold;

}  // namespace

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [key, value] : fields_)
    if (sameName(key, name)) return value;
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : fields_)
    if (sameName(key, name)) out.emplace_back(value);
  return out;
}

bool Headers::has(std::string_view name) const {
  for (const auto& field : fields_)
    if (sameName(field.first, name)) return true;
  return false;
}

void Headers::set(std::string name, std::string value) {
  auto it = fields_.begin();
  for (; it != fields_.end(); ++it)
    if (sameName(it->first, name)) break;
  if (it == fields_.end()) {
    fields_.emplace_back(std::move(name), std::move(value));
    return;
  }
  // Keep the first one's place, drop the rest.
  it->first = std::move(name);
  it->second = std::move(value);
  // Taken from the stored name because `name` has been moved from by now. It stays valid while the
  // loop compacts, since that writes only to places after `it`.
  const std::string_view kept = it->first;
  auto out = it + 1;
  for (auto in = it + 1; in != fields_.end(); ++in) {
    if (sameName(in->first, kept)) continue;
    if (out != in) *out = std::move(*in);
    ++out;
  }
  fields_.erase(out, fields_.end());
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& field) { return sameName(field.first, name); });
}

void plainError(ResponseWriter& w, int status, std::string_view message) {
  Headers& h = w.header();
  // A length left from an earlier answer would not match this body; without one the writer buffers
  // the body and sends its real length.
  h.remove("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  w.write(body);
}

}  // namespace kovira::http
