// Any timeline document gives either an error message or a plan whose graph
// is wired correctly: every label read was made once before and is read once,
// every input stream names an input, [outv] exists and [outa] exists exactly
// when the sound arguments are there.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "files/files.h"
#include "json/json.h"
#include "render/export.h"

namespace {

using namespace kovira;

// A catalogue whose items are told by the id's first letter.
Result<std::pair<std::string, Media>> fakeMedia(const std::string& mediaId) {
  Media m;
  m.ID = mediaId;
  switch (mediaId.empty() ? '\0' : mediaId[0]) {
    case 'i': m.Type = "image"; break;
    case 'a': m.Type = "audio"; m.HasAudio = true; break;
    case 'v': m.Type = "video"; m.HasAudio = true; break;
    case 's': m.Type = "video"; break;
    default: return failure("Media is missing; reopen its portable project or import it again");
  }
  return std::pair{"/media/" + mediaId + "/proxy", m};
}

const std::string& renderDir() {
  static const std::string dir = [] {
    auto made = files::makeTempDir("/tmp", "fuzz-export-");
    if (!made) std::abort();
    std::atexit([] { files::removeAll(renderDir()); });
    return *made;
  }();
  return dir;
}

int count(const std::vector<std::string>& args, std::string_view what) {
  int n = 0;
  for (const auto& a : args) n += a == what;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value || !value->isObject()) return 0;
  const json::Object& doc = value->asObject();

  auto settings = render::readSettings(doc);
  if (!settings) {
    if (settings.error().message.empty()) __builtin_trap();
    return 0;
  }
  render::Environment env;
  env.renderDir = renderDir();
  env.outputName = render::outputName(doc, "00000000");
  env.outputPath = "/exports/" + env.outputName;
  env.media = fakeMedia;

  auto plan = render::planExport(doc, *settings, env);
  if (!plan) {
    if (plan.error().message.empty()) __builtin_trap();
    return 0;
  }
  const int inputs = count(plan->args, "-i");
  if (!render::checkLabels(plan->statements, inputs)) __builtin_trap();

  std::string graph;
  bool outa = false;
  for (const auto& s : plan->statements) {
    graph += (graph.empty() ? "" : ";") + s;
    if (s.size() >= 6 && s.compare(s.size() - 6, 6, "[outa]") == 0) outa = true;
  }
  if (outa != plan->hasSound || count(plan->args, "[outa]") != (plan->hasSound ? 1 : 0)) __builtin_trap();
  if (count(plan->args, graph) != 1 || count(plan->args, "[outv]") != 1) __builtin_trap();
  if (plan->args.back() != env.outputPath) __builtin_trap();
  return 0;
}
