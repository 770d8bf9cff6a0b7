// Media import: the upload becomes a media folder with the original, an
// editing proxy in one fixed format per kind (PNG still, H.264/AAC MP4, 48 kHz
// stereo WAV) and metadata.json, then a catalogue record. Any failure removes
// the folder again.
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common/ascii.h"
#include "files/files.h"
#include "http/multipart.h"
#include "main/request_body.h"
#include "main/server.h"
#include "tasks/tasks.h"
#include "main/tools.h"

namespace kovira {
namespace {

constexpr std::uint64_t kImportLimit = 524288000;  // 500 MiB
const char* const kTooLarge = "Media exceeds the 500 MB import limit";

// Removes the media folder on every way out, unless disarmed.
class FolderCleanup {
 public:
  explicit FolderCleanup(std::string folder) : folder_(std::move(folder)) {}
  ~FolderCleanup() {
    if (armed_) files::removeAll(folder_);
  }
  FolderCleanup(const FolderCleanup&) = delete;
  FolderCleanup& operator=(const FolderCleanup&) = delete;
  void disarm() { armed_ = false; }

 private:
  std::string folder_;
  bool armed_ = true;
};

// The current moment in UTC, RFC 3339 with whole seconds: 2025-03-01T14:05:09Z.
std::string nowUtc() {
  using namespace std::chrono;
  const auto secs = floor<seconds>(system_clock::now());
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss time{secs - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

// Stores the upload as the original: at most the limit and one byte more are
// read. A whole file given beside the source (`whole`, `size` bytes) is moved
// into place instead of being copied.
Result<void> storeOriginal(Reader& source, const std::string& whole, std::uint64_t size, const std::string& path) {
  if (!whole.empty()) {
    if (size > kImportLimit) return failure(kTooLarge);
    if (files::rename(whole, path)) return {};
    // Another file system, or the move was refused: copy as any other source.
  }
  auto file = files::File::create(path, 0600, /*exclusive=*/false, /*truncate=*/false);
  if (!file) return file.error();
  std::vector<char> buffer(256 * 1024);
  std::uint64_t copied = 0;
  bool readFailed = false;
  Result<void> written;
  while (copied <= kImportLimit) {
    const std::uint64_t left = kImportLimit + 1 - copied;
    auto n = source.read(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left)));
    if (!n) {
      readFailed = true;
      break;
    }
    if (*n == 0) break;
    written = file->writeAll(std::string_view(buffer.data(), *n));
    if (!written) break;
    copied += *n;
  }
  file->close();
  // A broken upload counts as too large; a file system that refuses the bytes says why.
  if (!written) return systemFailure(written.error().code, "write " + path + ": ");
  if (readFailed || copied > kImportLimit) return failure(kTooLarge);
  return {};
}

// metadata.json, flushed to disk with its folder before the record is trusted.
Result<void> writeMetadata(const std::string& data, const std::string& folder, const Media& m) {
  const std::string path = files::join(folder, "metadata.json");
  auto file = files::File::create(path, 0600);
  if (!file) return file.error();
  if (auto w = file->writeAll(toJson(m)); !w) return systemFailure(w.error().code, "write " + path + ": ");
  if (auto s = file->sync(); !s) return systemFailure(s.error().code, "sync " + path + ": ");
  file->close();
  if (auto s = files::syncDir(folder); !s) return s.error();
  (void)files::syncDir(data);  // the media folder's own entry
  return {};
}

}  // namespace

Result<Media> Server::importFile(const Context& ctx, Reader& source, const std::string& fileName) {
  return importFrom(ctx, source, {}, 0, fileName);
}

Result<Media> Server::importUpload(const Context& ctx, http::FormFile& upload, const std::string& fileName) {
  return importFrom(ctx, upload, upload.wholeFile(), upload.size(), fileName);
}

Result<Media> Server::importFrom(const Context& ctx, Reader& source, const std::string& whole, std::uint64_t size,
                                 const std::string& fileName) try {
  const std::string mediaId = id();
  const std::string folder = files::join(settings_.data, mediaId);
  (void)files::makeDirs(folder, 0700);  // a failure shows when the original is created
  FolderCleanup cleanup(folder);

  const std::string stem = safe(fileName);
  const auto dot = stem.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : ascii::lowered(stem.substr(dot));
  const std::string originalName = "original" + ext;
  const std::string originalPath = files::join(folder, originalName);
  if (auto stored = storeOriginal(source, whole, size, originalPath); !stored) return stored.error();

  tasks::stage(ctx, "probe");
  auto first = probe(ctx, originalPath);
  if (!first) return first.error();

  const bool image = pictureExtension(ext);
  std::string proxyName;
  if (image) {
    proxyName = "proxy.png";
    first->Type = "image";
    first->Duration = 5;
    first->HasAudio = false;
  } else if (first->Type == "video") {
    proxyName = "proxy.mp4";
  } else if (first->Type == "audio") {
    proxyName = "proxy.wav";
  } else {
    return failure("No supported media stream found");
  }
  const std::string proxyPath = files::join(folder, proxyName);
  std::vector<std::string> args;
  if (image) {
    // The output as exactly that file too: the picture writer reads its name as a pattern otherwise.
    args = exactPictureInput(originalPath);
    args.insert(args.end(), {"-i", originalPath, "-frames:v", "1", "-update", "1", proxyPath});
  } else if (first->Type == "video") {
    // The picture is decoded to RGB by the original's own colour tags and
    // stored as BT.709 in limited range, tagged so, with a keyframe at least
    // every second so that the studio and the export seek quickly.
    args = {"-i",
            originalPath,
            "-map",
            "0:v:0",
            "-map",
            "0:a:0?",
            "-vf",
            "scale=trunc(iw/2)*2:trunc(ih/2)*2,format=gbrp,"
            "scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p",
            "-c:v",
            "libx264",
            "-preset",
            "fast",
            "-crf",
            "20",
            "-pix_fmt",
            "yuv420p",
            "-force_key_frames",
            "expr:gte(t,n_forced*1)",
            "-colorspace",
            "bt709",
            "-color_primaries",
            "bt709",
            "-color_trc",
            "bt709",
            "-color_range",
            "tv",
            "-c:a",
            "aac",
            "-movflags",
            "+faststart",
            proxyPath};
  } else {
    args = {"-i", originalPath, "-vn", "-ar", "48000", "-ac", "2", proxyPath};
  }
  tasks::stage(ctx, "proxy", first->Duration);
  if (auto made = ff(ctx, args); !made) return made.error();

  tasks::stage(ctx, "check");
  auto second = probe(ctx, proxyPath);
  if (!second) return second.error();
  // An image keeps what the original showed; video and audio describe the proxy.
  Media record = image ? *first : *second;

  auto proxyInfo = files::stat(proxyPath);
  if (!proxyInfo) return proxyInfo.error();
  record.ID = mediaId;
  record.Name = files::baseName(fileName);
  record.Size = static_cast<std::int64_t>(proxyInfo->size);
  record.Proxy = proxyName;
  record.Original = originalName;
  record.Normalized = true;
  record.CreatedAt = nowUtc();

  if (auto written = writeMetadata(settings_.data, folder, record); !written) return written.error();
  {
    std::lock_guard lock(mu_);
    media_[mediaId] = record;
  }
  cleanup.disarm();
  return record;
} catch (const std::exception& e) {
  // The folder's clean-up has already run while the fault unwound.
  return failure(std::string("Media import failed: ") + e.what());
}

}  // namespace kovira
