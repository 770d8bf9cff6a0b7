// Test helpers for the export renderer: a small fake catalogue, a render
// folder, and plans built from JSON text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "files/files.h"
#include "json/json.h"
#include "render/export.h"
#include "support/testing.h"

namespace kovira::render::testing {

// The closing statement of a graph whose stack ends at [base0].
inline const std::string kBlackClosing =
    "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]";

// A data folder with a render folder and a catalogue held in memory.
class ExportFixture {
 public:
  ExportFixture() : render_(dir_.file("render-test")), data_(dir_.path()) {
    EXPECT_TRUE(files::makeDirs(render_, 0700).has_value());
  }

  const std::string& data() const { return data_; }
  const std::string& renderDir() const { return render_; }

  // Adds a catalogue item whose proxy is <data>/<id>/<proxy>.
  void add(const std::string& mediaId, const std::string& type, bool hasAudio, const std::string& proxy) {
    Media m;
    m.ID = mediaId;
    m.Type = type;
    m.HasAudio = hasAudio;
    m.Proxy = proxy;
    catalogue_[mediaId] = m;
  }
  void video(const std::string& mediaId, bool hasAudio = true) { add(mediaId, "video", hasAudio, "proxy.mp4"); }
  void image(const std::string& mediaId) { add(mediaId, "image", false, "proxy.png"); }
  void sound(const std::string& mediaId) { add(mediaId, "audio", true, "proxy.wav"); }

  std::string proxy(const std::string& mediaId) const {
    return files::join(files::join(data_, mediaId), catalogue_.at(mediaId).Proxy);
  }

  Environment env(std::string_view tag = "3f09c2ab", const json::Object* doc = nullptr) const {
    Environment e;
    e.renderDir = render_;
    static const json::Object empty;
    e.outputName = outputName(doc ? *doc : empty, tag);
    e.outputPath = files::join(files::join(data_, "exports"), e.outputName);
    e.media = [this](const std::string& mediaId) -> Result<std::pair<std::string, Media>> {
      auto it = catalogue_.find(mediaId);
      if (it == catalogue_.end()) return failure("Media is missing; reopen its portable project or import it again");
      return std::pair{proxy(mediaId), it->second};
    };
    return e;
  }

  // The document's plan, or its error (the document checks included).
  Result<Plan> plan(std::string_view jsonText) {
    auto v = json::parse(jsonText);
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().message) << " in " << jsonText;
    if (!v) return failure("bad test JSON");
    return plan(v->asObject());
  }
  Result<Plan> plan(const json::Object& doc) {
    auto s = readSettings(doc);
    if (!s) return s.error();
    return planExport(doc, *s, env("3f09c2ab", &doc));
  }

  // The statements of a plan that must succeed, with the graph's wiring checked.
  std::vector<std::string> statements(std::string_view jsonText) {
    auto p = plan(jsonText);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
    if (!p) return {};
    EXPECT_TRUE(checkLabels(p->statements, inputCount(p->args)).has_value());
    return p->statements;
  }

  static int inputCount(const std::vector<std::string>& args) {
    int n = 0;
    for (const auto& a : args) n += a == "-i";
    return n;
  }

  // The error message of a plan that must fail.
  std::string error(std::string_view jsonText) {
    auto p = plan(jsonText);
    EXPECT_FALSE(p.has_value());
    return p ? std::string() : p.error().message;
  }

 private:
  kovira::testing::TempDir dir_;
  std::string render_;
  std::string data_;
  std::map<std::string, Media> catalogue_;
};

using kovira::testing::base64;

// One PNG chunk: length, type, data and checksum.
inline std::string pngChunk(std::string_view type, std::string_view data) {
  const auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::uint32_t crc = 0xffffffffu;
  const auto add = [&](std::string_view bytes) {
    for (const char ch : bytes) {
      crc ^= static_cast<unsigned char>(ch);
      for (int k = 0; k < 8; ++k) crc = crc & 1 ? 0xedb88320u ^ (crc >> 1) : crc >> 1;
    }
  };
  add(type);
  add(data);
  return be32(static_cast<std::uint32_t>(data.size())) + std::string(type) + std::string(data) + be32(crc ^ 0xffffffffu);
}

// A PNG file of the right shape (signature, 1x1 header, one image data chunk
// holding `imageData`, end chunk); `imageData` need not decode.
inline std::string pngFile(std::string_view imageData) {
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         pngChunk("IHDR", std::string("\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 13)) + pngChunk("IDAT", imageData) +
         pngChunk("IEND", "");
}

// A one-track document around `clips` (a JSON list) on a track of `type`.
inline std::string oneTrack(std::string_view clips, std::string_view type = "", double duration = 10) {
  std::string doc = "{\"duration\":" + json::formatNumber(duration) + ",\"width\":1280,\"height\":720,\"tracks\":[{";
  if (!type.empty()) doc += "\"type\":\"" + std::string(type) + "\",";
  doc += "\"clips\":" + std::string(clips) + "}]}";
  return doc;
}

}  // namespace kovira::render::testing
