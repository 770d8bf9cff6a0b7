// A check of an export graph's wiring: every label that a statement reads is
// made once, before, and read once; input streams name real inputs.
#include <charconv>
#include <map>
#include <string>
#include <vector>

#include "render/export.h"

namespace kovira::render {
namespace {

// The leading "[x][y]" labels of a statement; `rest` is left after them.
std::vector<std::string> leading(std::string_view& rest) {
  std::vector<std::string> out;
  while (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) break;
    out.emplace_back(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  }
  return out;
}

// The trailing "[x][y]" labels of a statement, in order.
std::vector<std::string> trailing(std::string_view& rest) {
  std::vector<std::string> out;
  while (!rest.empty() && rest.back() == ']') {
    auto open = rest.rfind('[');
    if (open == std::string_view::npos) break;
    out.insert(out.begin(), std::string(rest.substr(open + 1, rest.size() - open - 2)));
    rest.remove_suffix(rest.size() - open);
  }
  return out;
}

// "N:v" or "N:a": the input number, else -1.
int inputStream(const std::string& label) {
  if (label.size() < 3 || label[label.size() - 2] != ':') return -1;
  const char kind = label.back();
  if (kind != 'v' && kind != 'a') return -1;
  int n = -1;
  auto [end, ec] = std::from_chars(label.data(), label.data() + label.size() - 2, n);
  if (ec != std::errc() || end != label.data() + label.size() - 2) return -1;
  return n;
}

}  // namespace

Result<void> checkLabels(const std::vector<std::string>& statements, int inputs) {
  std::map<std::string, int> made;  // label -> times read so far
  for (const std::string& st : statements) {
    std::string_view rest = st;
    const auto reads = leading(rest);
    const auto makes = trailing(rest);
    if (reads.empty()) return failure("statement reads nothing: " + st);
    if (makes.empty()) return failure("statement makes nothing: " + st);
    if (rest.empty()) return failure("statement has no filter: " + st);
    for (const auto& label : reads) {
      if (int n = inputStream(label); n >= 0) {
        if (n >= inputs) return failure("no input " + label);
        continue;
      }
      auto it = made.find(label);
      if (it == made.end()) return failure("label read before it is made: " + label);
      if (++it->second > 1) return failure("label read twice: " + label);
    }
    for (const auto& label : makes) {
      if (inputStream(label) >= 0) return failure("statement makes an input label: " + label);
      if (!made.emplace(label, 0).second) return failure("label made twice: " + label);
    }
  }
  if (!made.count("outv")) return failure("no [outv]");
  for (const auto& [label, reads] : made) {
    const bool mapped = label == "outv" || label == "outa";
    if (mapped && reads != 0) return failure("mapped label read by the graph: " + label);
    if (!mapped && reads != 1) return failure("label never read: " + label);
  }
  return {};
}

}  // namespace kovira::render
