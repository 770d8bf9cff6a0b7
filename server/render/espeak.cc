// espeak-ng behind the speech contracts: its `--voices` table translated into
// the JSON voice listing, its voice selection and its speaking rate.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "render/speech_engine.h"

namespace kovira::speech {
namespace {

struct Row {
  std::string language;  // e.g. en-us
  char gender = '-';     // M, F or -
  std::string name;      // display name, blanks restored
  std::string file;      // espeak-ng's identifier of the voice, e.g. gmw/en-US
};

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The table's columns are Pty, Language, Age/Gender, VoiceName, File and the
// other languages; the voice name has its blanks written as '_'.
std::vector<Row> rows(std::string_view table) {
  std::vector<Row> out;
  std::size_t pos = 0;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    auto cols = words(table.substr(pos, end - pos));
    pos = end + 1;
    if (cols.size() < 5 || cols[0] == "Pty") continue;
    Row r;
    r.language = std::string(cols[1]);
    auto slash = cols[2].rfind('/');
    if (slash != std::string_view::npos && slash + 1 < cols[2].size()) r.gender = cols[2][slash + 1];
    for (char c : cols[3]) r.name += c == '_' ? ' ' : c;
    while (!r.name.empty() && r.name.back() == ' ') r.name.pop_back();
    while (!r.name.empty() && r.name.front() == ' ') r.name.erase(r.name.begin());
    r.file = std::string(cols[4]);
    out.push_back(std::move(r));
  }
  return out;
}

const char* genderName(char g) {
  if (g == 'M') return "Male";
  if (g == 'F') return "Female";
  return "NotSet";
}

}  // namespace

std::string espeakListingJson(std::string_view table) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& r : rows(table)) {
    w.beginObject();
    w.key("name").string(r.name);
    w.key("culture").string(r.language);
    w.key("gender").string(genderName(r.gender));
    w.endObject();
  }
  w.endArray();
  return out;
}

int espeakWordsPerMinute(int rate) {
  return static_cast<int>(std::lround(175.0 * std::pow(3.0, rate / 10.0)));
}

std::string espeakVoiceSelector(std::string_view name, std::string_view table) {
  if (name.empty()) return {};
  for (const auto& r : rows(table))
    if (r.name == name) return r.file;
  // Not in the table (a listing that was already JSON): espeak-ng also takes a name.
  return std::string(name);
}

std::vector<std::string> espeakSynthesisArgs(const SynthesisInput& input) {
  std::vector<std::string> args{"-f", input.text, "-w", input.audio};
  std::string voice = espeakVoiceSelector(input.voice, input.listing);
  if (!voice.empty()) {
    args.push_back("-v");
    args.push_back(voice);
  }
  args.push_back("-s");
  args.push_back(std::to_string(espeakWordsPerMinute(input.rate)));
  return args;
}

}  // namespace kovira::speech
