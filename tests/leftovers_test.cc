// The start-up sweep through the real executable: what an abrupt end left in
// the data folder goes, older than the start; fresh and complete items stay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/testing.h"

namespace kovira::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kMedia = "0123456789abcdef0123456789abcdef";
const std::string kOtherMedia = "fedcba9876543210fedcba9876543210";

TEST(Leftovers, StartRemovesWhatAnAbruptEndLeftAndKeepsTheRest) {
  enum Kind { File, Folder, MediaFolder };
  const struct Case {
    std::string path;  // inside the data folder
    Kind kind;
    bool old;       // last changed an hour before the start, else an hour after it
    bool removed;
  } cases[] = {
      {"multipart-0123456789abcdef", File, true, true},
      {"render-Ab12Cd", Folder, true, true},
      {"tts-Ab12Cd", Folder, true, true},
      {kMedia, Folder, true, true},  // a media folder without metadata.json
      {"exports/Film_0123abcd.partial.mp4", File, true, true},
      {"exports/Film_0123abcd.mp4.part", File, true, true},
      // Newer than the start: another run may be making them.
      {"multipart-fedcba9876543210", File, false, false},
      {"render-Fresh1", Folder, false, false},
      {kOtherMedia, Folder, false, false},
      {"exports/Fresh_0123abcd.partial.mp4", File, false, false},
      // Complete items and what the sweep does not know.
      {"abcdefabcdefabcdefabcdefabcdefab", MediaFolder, true, false},
      {"exports/Film_0123abcd.mp4", File, true, false},
      {"exports/render-in-exports", Folder, true, false},
      {"team-directory.json", File, true, false},
      {"notes-multipart", File, true, false},
      {"render-named-file", File, true, false},
      {"0123456789ABCDEF0123456789ABCDEF", Folder, true, false},
  };
  TempDir dir;
  const std::string data = dir.file("data");
  fs::create_directories(data + "/exports");
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    const std::string path = data + "/" + c.path;
    if (c.kind == File) {
      writeFile(path, "left");
    } else {
      fs::create_directories(path);
      writeFile(path + "/original.mp4", "half");
      if (c.kind == MediaFolder) writeFile(path + "/metadata.json", "{}");
    }
    fs::last_write_time(path, c.old ? now - 1h : now + 1h);
  }

  ServiceOptions options;
  options.data = data;
  Service s(options);
  const std::string log = s.errorOutput();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = data + "/" + c.path;
    EXPECT_EQ(pathExists(path), !c.removed);
    EXPECT_EQ(log.find("Removed leftover " + path + "\n") != std::string::npos, c.removed) << log;
  }
}

}  // namespace
}  // namespace kovira::testing
