// Measuring one media file with FFprobe: its JSON answer read into the
// streams and format members, then walked into a fresh Media record.
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "json/json.h"
#include "main/probe.h"
#include "main/server.h"
#include "main/tools.h"

namespace kovira {
namespace {

struct ProbeStream {
  std::string CodecType;
  std::string CodecName;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string Duration;
};

struct ProbeAnswer {
  std::vector<ProbeStream> Streams;
  std::string FormatDuration;
};

Unexpected wrongKind(std::string_view what, std::string_view expected) {
  return failure("json: cannot read " + std::string(what) + " of the media description: " + std::string(expected) +
                 " expected");
}

Result<ProbeStream> readStream(const json::Value& v) {
  ProbeStream s;
  if (v.isNull()) return s;
  if (!v.isObject()) return wrongKind("a stream", "an object");
  const json::Object& o = v.asObject();
  if (auto r = json::readField(o, "codec_type", s.CodecType); !r) return r.error();
  if (auto r = json::readField(o, "codec_name", s.CodecName); !r) return r.error();
  if (auto r = json::readField(o, "width", s.Width); !r) return r.error();
  if (auto r = json::readField(o, "height", s.Height); !r) return r.error();
  if (auto r = json::readField(o, "duration", s.Duration); !r) return r.error();
  return s;
}

// The whole output as exactly one JSON value of the expected shape. Members
// that the answer does not name are ignored whatever they hold, numbers beyond
// a double's range included.
Result<ProbeAnswer> decodeAnswer(std::string_view text) {
  auto parsed = json::parse(text, json::Range::Keep);
  if (!parsed) return parsed.error();
  ProbeAnswer answer;
  if (parsed->isNull()) return answer;
  if (!parsed->isObject()) return wrongKind("the media description", "an object");
  const json::Object& top = parsed->asObject();
  if (const json::Value* streams = top.findField("streams"); streams && !streams->isNull()) {
    if (!streams->isArray()) return wrongKind("\"streams\"", "an array");
    for (const json::Value& item : streams->asArray()) {
      auto s = readStream(item);
      if (!s) return s.error();
      answer.Streams.push_back(std::move(*s));
    }
  }
  if (const json::Value* format = top.findField("format"); format && !format->isNull()) {
    if (!format->isObject()) return wrongKind("\"format\"", "an object");
    if (auto r = json::readField(format->asObject(), "duration", answer.FormatDuration); !r) return r.error();
  }
  return answer;
}

// A decimal number such as "12.345000"; anything else (N/A, empty, trailing
// text, infinities, values beyond the range of a double) reads as 0.
double decimal(const std::string& text) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  if (begin != end && *begin == '+') {
    ++begin;  // a sign that the number parser itself does not take
    if (begin != end && *begin == '-') return 0;
  }
  if (begin == end) return 0;
  double value = 0;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end || !std::isfinite(value)) return 0;
  return value;
}

}  // namespace

Result<Media> Server::probe(const Context& ctx, const std::string& path) const {
  if (settings_.ffprobe.empty()) return failure("FFprobe is not installed");
  std::vector<std::string> args = {"-v", "error", "-protocol_whitelist", kProtocolWhitelist,
                                   "-format_whitelist", kFormatWhitelist};
  for (std::string& option : exactPictureInput(path)) args.push_back(std::move(option));
  args.insert(args.end(), {"-show_streams", "-show_format", "-of", "json", path});
  auto output = tool(ctx, settings_.ffprobe, args);
  if (!output) return output.error();
  return mediaFromProbe(*output);
}

Result<Media> mediaFromProbe(std::string_view output) {
  auto answer = decodeAnswer(output);
  if (!answer) return answer.error();

  Media m;
  m.Duration = decimal(answer->FormatDuration);
  for (const ProbeStream& s : answer->Streams) {
    if (s.CodecType == "video") {
      m.Width = s.Width;
      m.Height = s.Height;
      m.VideoCodec = s.CodecName;
      m.Type = "video";
    }
    if (s.CodecType == "audio") {
      m.HasAudio = true;
      m.AudioCodec = s.CodecName;
      if (m.Type.empty()) m.Type = "audio";
    }
    if (m.Duration == 0) m.Duration = decimal(s.Duration);
  }
  return m;
}

}  // namespace kovira
