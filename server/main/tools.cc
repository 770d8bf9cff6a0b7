// The media tools: finding FFmpeg and FFprobe once at start, running one of
// them bound to the request's context, and FFmpeg's fixed argument list.
#include "main/tools.h"

#include <string>
#include <vector>

#include "common/ascii.h"
#include "files/files.h"
#include "main/server.h"
#include "process/process.h"
#include "tasks/tasks.h"

namespace kovira {

const char* const kProtocolWhitelist = "file,pipe";
const char* const kFormatWhitelist =
    "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aac,mp3,wav,flac,ogg,aiff,image2,png_pipe,jpeg_pipe,webp_pipe,bmp_pipe";

namespace {

const char* const kNoFFmpegText =
    "FFmpeg is not installed. Place approved ffmpeg and ffprobe in Engine or on PATH, then restart Kovira.";

// Seconds between two of FFmpeg's progress reports.
const char* const kReportPeriod = "0.1";

// Bytes of a failed run's output that its error text keeps.
constexpr std::size_t kTailBytes = 1800;

const char* const kLeading[] = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-threads", "2",
                                "-filter_threads", "1", "-filter_complex_threads", "1"};

}  // namespace

std::string findTool(const std::string& root, const std::string& name) {
  const std::string file = process::executableFileName(name);
  const std::string engine = files::join(root, "Engine");
  for (const std::string& candidate : {files::join(engine, file), files::join(files::join(engine, "bin"), file)}) {
    auto info = files::stat(candidate);
    if (info && info->regular) return candidate;  // a regular file, never a folder
  }
  return process::findOnPath(file);
}

std::vector<std::string> ffArguments(const std::vector<std::string>& callerArgs) {
  std::vector<std::string> out(std::begin(kLeading), std::end(kLeading));
  out.reserve(out.size() + callerArgs.size() + 8);
  for (std::size_t i = 0; i < callerArgs.size(); ++i) {
    if (callerArgs[i] == "-i" && i + 1 < callerArgs.size() && files::isAbsolute(callerArgs[i + 1])) {
      out.insert(out.end(), {"-protocol_whitelist", kProtocolWhitelist, "-format_whitelist", kFormatWhitelist});
    }
    out.push_back(callerArgs[i]);
  }
  return out;
}

bool pictureExtension(std::string_view ext) {
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".webp" || ext == ".bmp";
}

std::vector<std::string> exactPictureInput(const std::string& path) {
  const std::string name = files::baseName(path);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || !pictureExtension(ascii::lowered(name.substr(dot)))) return {};
  return {"-f", "image2", "-pattern_type", "none"};
}

std::string toolFailureText(const std::string& what, const std::string& output) {
  // The cut counts bytes and may fall inside a multi-byte character.
  std::string tail = output.size() > kTailBytes ? output.substr(output.size() - kTailBytes) : output;
  return "Media processing failed: " + what + " \xE2\x80\x94 " + tail;
}

Result<std::string> Server::tool(const Context& ctx, const std::string& exe,
                                 const std::vector<std::string>& args) const {
  process::Outcome outcome = process::run(ctx, {exe, args, {}, process::Capture::Combined});
  if (outcome.ok()) return std::move(outcome.output);
  return failure(toolFailureText(outcome.describe(), outcome.output));
}

Result<void> Server::ff(const Context& ctx, const std::vector<std::string>& args,
                        const std::function<void(double)>& wrote) const {
  if (settings_.ffmpeg.empty()) return failure(kNoFFmpegText);
  tasks::Task* task = ctx.task();
  if (!task) {
    auto out = tool(ctx, settings_.ffmpeg, ffArguments(args));
    if (!out) return out.error();
    return {};
  }
  // With a task, FFmpeg reports the time it has written on its standard output
  // a few times a second; the report lines are read and taken out as they come.
  process::LaunchOptions options;
  options.program = settings_.ffmpeg;
  options.args = {"-progress", "pipe:1", "-stats_period", kReportPeriod};
  const std::vector<std::string> rest = ffArguments(args);
  options.args.insert(options.args.end(), rest.begin(), rest.end());
  tasks::ProgressReport report(*task, wrote);
  options.onOutput = [&report](std::string& output) { report.read(output); };
  process::Outcome outcome = process::run(ctx, options);
  if (outcome.ok()) return {};
  return failure(toolFailureText(outcome.describe(), outcome.output));
}

Result<std::string> Server::ffOutput(const Context& ctx, const std::vector<std::string>& args) const {
  if (settings_.ffmpeg.empty()) return failure(kNoFFmpegText);
  return tool(ctx, settings_.ffmpeg, ffArguments(args));
}

}  // namespace kovira
