// Import: the size limit on the stream, broken uploads and refused writes, the
// failures of each step leaving no media folder behind, a kill by the request's
// context, and spilled uploads moved into place rather than copied.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "files/files.h"
#include "http/multipart.h"
#include "main/server.h"
#include "process/process.h"
#include "support/testing.h"

namespace kovira {
namespace {

using namespace std::chrono_literals;

// Serves a string as an upload. With a non-empty `failAtEnd` the stream breaks off with that
// message instead of ending normally.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, std::string failAtEnd = {})
      : data_(std::move(data)), fail_(std::move(failAtEnd)) {}
  Result<std::size_t> read(char* out, std::size_t size) override {
    // Checked before the copy, so all the data is delivered first and the error comes on the
    // following read. Without a message the same position gives 0 bytes, which the import takes as
    // the end.
    if (pos_ == data_.size() && !fail_.empty()) return failure(fail_);
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(out, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_, fail_;
  std::size_t pos_ = 0;
};

// A WAV stream of `total` bytes: a header for 48 kHz stereo 16-bit sound, then silence, made on the fly.
class GeneratedWav : public Reader {
 public:
  // `total` must be at least 44, the size of the header, and the sizes derived from it must fit in
  // 32 bits.
  explicit GeneratedWav(std::uint64_t total) : total_(total) {
    auto put32 = [&](std::uint32_t v) {
      // WAV numbers are little-endian: the lowest byte goes first, whatever the byte order of the
      // machine.
      for (int i = 0; i < 4; ++i) header_ += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    auto put16 = [&](std::uint16_t v) {
      header_ += static_cast<char>(v & 0xff);
      header_ += static_cast<char>(v >> 8);
    };
    const auto data = static_cast<std::uint32_t>(total - 44);
    header_ = "RIFF";
    // The RIFF size leaves out its own first 8 bytes, so it is the data plus 44 - 8 = 36. For a
    // total of 524288000 the data size is 524287956 and this field 524287992.
    put32(data + 36);
    header_ += "WAVEfmt ";
    put32(16);
    put16(1);
    put16(2);
    put32(48000);
    // Bytes per second: two channels of two bytes make a 4-byte frame, 48000 times a second.
    put32(48000 * 4);
    put16(4);
    put16(16);
    header_ += "data";
    put32(data);
  }
  Result<std::size_t> read(char* out, std::size_t size) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, total_ - pos_));
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t at = pos_ + i;
      // Past the header the rest of the buffer is silence and is cleared in one go, so half a
      // gigabyte can be streamed without being held in memory.
      if (at >= header_.size()) {
        std::memset(out + i, 0, n - i);
        break;
      }
      out[i] = header_[at];
    }
    pos_ += n;
    return n;
  }
  // The number of bytes the consumer has taken so far, which shows where the import stopped
  // reading.
  std::uint64_t pulled() const { return pos_; }

 private:
  std::string header_;
  std::uint64_t total_, pos_ = 0;
};

class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::haveProgram("ffmpeg") || !testing::haveProgram("ffprobe")) GTEST_SKIP() << "FFmpeg is not installed";
    ASSERT_TRUE(files::makeDirs(s.settings().data));  // the folder start-up would have made
  }
  static ServerSettings withTools(const testing::TempDir& dir) {
    ServerSettings settings;
    settings.data = dir.file("data");
    settings.ffmpeg = process::findOnPath("ffmpeg");
    settings.ffprobe = process::findOnPath("ffprobe");
    return settings;
  }
  // The tone is made beside the data folder, not in it, so it never counts among the leftovers.
  std::string wav(double seconds = 0.5) {
    std::string path = dir.file("tone.wav");
    testing::makeMedia(path, {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)});
    return testing::readFile(path);
  }
  // Everything in the data folder: after a failed import, nothing.
  std::vector<std::string> leftovers() { return testing::listDir(s.settings().data); }

  testing::TempDir dir;
  // Declared after `dir` because its initialiser takes the paths from there, and members are
  // initialised in order of declaration.
  Server s{withTools(dir)};
  Context ctx;
};

TEST_F(Import, StoresTheOriginalProxyAndFlushedMetadata) {
  StringReader source(wav());
  // The backslash counts as a folder separator for the display name, and the upper-case extension
  // is lowered for the stored file.
  auto m = s.importFile(ctx, source, "dir\\Voice Memo.WAV");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->Name, "Voice Memo.WAV");
  EXPECT_EQ(m->Original, "original.wav");
  EXPECT_EQ(m->Proxy, "proxy.wav");
  const std::string folder = files::join(s.settings().data, m->ID);
  EXPECT_EQ(testing::listDir(folder), (std::vector<std::string>{"metadata.json", "original.wav", "proxy.wav"}));
  // The stored text equals the returned record, so the record must be complete before the metadata
  // is written.
  EXPECT_EQ(testing::readFile(folder + "/metadata.json"), toJson(*m));
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/metadata.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((folder + "/original.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto listed = s.getMedia(m->ID);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->second, *m);
}

TEST_F(Import, TheLimitHoldsOnTheStreamItself) {
  // One byte over is refused after reading at most one byte beyond the limit.
  GeneratedWav over(524288001 + (64 << 20));
  auto refused = s.importFile(ctx, over, "big.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Media exceeds the 500 MB import limit");
  // The source has 64 MiB more to give. After 2000 full reads of 256 KiB exactly 524288000 bytes
  // are copied, one more read asks for a single byte, and that byte ends the loop.
  EXPECT_EQ(over.pulled(), 524288001u);
  EXPECT_TRUE(leftovers().empty());

  // At exactly the limit the extra one-byte read finds the end of the stream, so the import goes
  // on through the proxy and the check.
  GeneratedWav exact(524288000);
  auto stored = s.importFile(ctx, exact, "big.wav");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(files::stat(files::join(files::join(s.settings().data, stored->ID), "original.wav"))->size, 524288000u);
  EXPECT_EQ(stored->Type, "audio");
}

TEST_F(Import, BrokenUploadsAndRefusedWrites) {
  // The stream breaks after 5000 bytes. The reader's own message is dropped, and a broken upload
  // is reported as too large.
  StringReader broken(wav().substr(0, 5000), "unexpected EOF");
  auto r = s.importFile(ctx, broken, "tone.wav");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Media exceeds the 500 MB import limit");
  EXPECT_TRUE(leftovers().empty());

  // A file system that refuses the bytes gives its own reason, not the size limit.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default this signal ends the process when a file outgrows the limit. Ignored, it lets the
  // write fail with an error that the import can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit is lowered, so it can be raised again afterwards. The 100000 bytes arrive
  // as one chunk and cannot fit in 4096.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  StringReader big(std::string(100000, 'x'));
  auto refused = s.importFile(ctx, big, "tone.wav");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // Limit and handler are already restored here, because a failing ASSERT leaves the test at once
  // and would pass them on to later tests.
  ASSERT_FALSE(refused);
  // The media id in the middle of the path is new for each import, so the start and the end of the
  // message are matched separately.
  EXPECT_EQ(refused.error().message.rfind("write " + s.settings().data + "/", 0), 0u) << refused.error().message;
  EXPECT_NE(refused.error().message.find("/original.wav: file too large"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(leftovers().empty());

  // The original cannot be created at all.
  ServerSettings away = s.settings();
  away.data = dir.file("missing/and/unmakeable");
  // A plain file occupies the first folder name, so the folders cannot be made. The import ignores
  // that result, and the error surfaces when the original is opened.
  testing::writeFile(dir.file("missing"), "a file where a folder should be");
  Server elsewhere(away);
  StringReader any(wav());
  auto cannot = elsewhere.importFile(ctx, any, "a.wav");
  ASSERT_FALSE(cannot);
  EXPECT_EQ(cannot.error().message.rfind("open " + dir.file("missing/and/unmakeable/"), 0), 0u)
      << cannot.error().message;
}

TEST_F(Import, EveryFailingStepLeavesNothing) {
  const std::string sound = wav();
  const std::string failingTool = dir.file("failing");
  testing::writeFile(failingTool, "#!/bin/sh\necho 'Conversion failed!' >&2\nexit 1\n");
  ::chmod(failingTool.c_str(), 0755);
  // The cases stop at different steps: without FFprobe the first measurement fails, while a
  // missing or failing FFmpeg is met after the original has been stored and measured.
  struct Case {
    const char* what;
    std::string ffmpeg, ffprobe, content, name, error;
  } cases[] = {
      {"no tools", "", "", sound, "a.wav", "FFprobe is not installed"},
      {"no FFmpeg", "", s.settings().ffprobe, sound, "a.wav",
       "FFmpeg is not installed. Place approved ffmpeg and ffprobe in Engine or on PATH, then restart Kovira."},
      {"not media", s.settings().ffmpeg, s.settings().ffprobe, "just some words\n", "notes.txt",
       "Media processing failed: exit status 1 \xE2\x80\x94 "},
      {"an empty file", s.settings().ffmpeg, s.settings().ffprobe, "", "empty.mp3", "Media processing failed: exit status 1 \xE2\x80\x94 "},
      {"the proxy run fails", failingTool, s.settings().ffprobe, sound, "a.wav",
       "Media processing failed: exit status 1 \xE2\x80\x94 Conversion failed!\n"},
  };
  for (const auto& c : cases) {
    ServerSettings tools = s.settings();
    tools.ffmpeg = c.ffmpeg;
    tools.ffprobe = c.ffprobe;
    // It shares the fixture's data folder, so `leftovers` sees what this server leaves behind.
    Server each(tools);
    StringReader source(c.content);
    auto r = each.importFile(ctx, source, c.name);
    ASSERT_FALSE(r) << c.what;
    // Compared as a prefix, since a tool's own wording may follow the dash.
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
    EXPECT_TRUE(each.mediaList().empty()) << c.what;
  }
}

TEST_F(Import, AFileWithoutPictureOrSoundIsRefused) {
  // A container that holds only subtitles probes fine but offers nothing to import.
  testing::writeFile(dir.file("lines.srt"), "1\n00:00:00,000 --> 00:00:01,000\nHello\n");
  testing::makeMedia(dir.file("lines.mkv"), {"-i", dir.file("lines.srt")});
  StringReader source(testing::readFile(dir.file("lines.mkv")));
  // With neither a video nor an audio stream the measured type stays empty, and the extension is
  // no picture, so the choice of proxy ends in the refusal.
  auto r = s.importFile(ctx, source, "lines.mkv");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "No supported media stream found");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Import, EndOfTheRequestKillsTheProxyRun) {
  const std::string pidFile = dir.file("ffmpeg.pid");
  testing::makeFifo(pidFile);
  const std::string hanging = dir.file("hanging");
  // Writing to the FIFO tells the test that the run has begun. `exec` keeps the same process, so
  // the kill hits the sleep itself and leaves no child running.
  testing::writeFile(hanging, "#!/bin/sh\necho $$ > " + pidFile + "\nexec sleep 60\n");
  ::chmod(hanging.c_str(), 0755);
  // FFprobe stays the real one, so the import gets past the first measurement and hangs in the
  // proxy run.
  ServerSettings tools = s.settings();
  tools.ffmpeg = hanging;
  Server hangs(tools);
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    testing::readFifo(pidFile);  // the proxy run has started
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  StringReader source(wav());
  auto r = hangs.importFile(ctx, source, "a.wav");
  auto ended = std::chrono::steady_clock::now();
  // Joined before any assertion can leave the test, since destroying a joinable thread ends the
  // program. The join also makes `cancelledAt` readable here without a race.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Media processing failed: signal: killed \xE2\x80\x94 ");
  EXPECT_LT(ended - cancelledAt, 10s);  // killed, not the stand-in's minute
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(Import, SpilledUploadIsMovedIntoPlace) {
  const std::string sound = wav(2);
  const std::string body = testing::multipartBody("B", "file", "tone.wav", sound);
  StringReader stream(body);
  http::MultipartReader parts(stream, "B");
  // The sound is far larger than the 1024 bytes allowed in memory, so it spills to a file.
  // Spilling into the data folder keeps it on the file system of its destination, where a rename
  // can work.
  auto form = http::readForm(parts, 1024, s.settings().data);
  ASSERT_TRUE(form) << form.error().message;
  const http::FormFileHeader* file = form->file("file");
  ASSERT_NE(file, nullptr);
  const std::string spilled = file->spillPath;
  ASSERT_FALSE(spilled.empty());
  struct stat before {};
  // Taken before the import, because the spilled path no longer exists afterwards.
  ASSERT_EQ(::stat(spilled.c_str(), &before), 0);

  auto upload = form->open(*file);
  ASSERT_TRUE(upload);
  auto m = s.importUpload(ctx, **upload, "tone.wav");
  ASSERT_TRUE(m) << m.error().message;
  const std::string original = files::join(files::join(s.settings().data, m->ID), "original.wav");
  struct stat after {};
  ASSERT_EQ(::stat(original.c_str(), &after), 0);
  // A rename keeps the inode, while a copy would have created a new file with another one.
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a copy
  EXPECT_EQ(testing::readFile(original), sound);
  EXPECT_FALSE(testing::pathExists(spilled));
}

}  // namespace
}  // namespace kovira
