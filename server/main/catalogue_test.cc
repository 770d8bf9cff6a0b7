/*
 * Checks that a media record survives the trip through JSON, and which folders on disk become
 * catalogue entries. The fixture writes folders with a metadata.json into a temporary data folder,
 * loads them with a fresh Server and compares the set of ids that mediaList returns. Look-ups by
 * id are tested on a record added directly, with no file behind it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "main/server.h"
#include "support/recording_writer.h"
#include "support/testing.h"

namespace kovira {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "0123456789abcdef0123456789abcdef";

Media sample() {
  Media m;
  m.ID = kId;
  m.Name = "Holiday <1>.JPG";
  m.Type = "image";
  m.Size = 1234;
  m.Duration = 5;
  m.Width = 640;
  m.Height = 480;
  m.Normalized = true;
  m.Proxy = "proxy.png";
  m.Original = "original.jpg";
  m.VideoCodec = "mjpeg";
  m.CreatedAt = "2025-03-01T14:05:09Z";
  return m;
}

TEST(MediaJson, FourteenMembersInOrderCompact) {
  EXPECT_EQ(toJson(sample()),
            "{\"id\":\"0123456789abcdef0123456789abcdef\",\"name\":\"Holiday \\u003c1\\u003e.JPG\",\"type\":\"image\","
            "\"size\":1234,\"duration\":5,\"width\":640,\"height\":480,\"hasAudio\":false,\"normalized\":true,"
            "\"proxy\":\"proxy.png\",\"original\":\"original.jpg\",\"videoCodec\":\"mjpeg\",\"audioCodec\":\"\","
            "\"createdAt\":\"2025-03-01T14:05:09Z\"}");
  auto back = json::parse(toJson(sample()));
  ASSERT_TRUE(back);
  auto m = mediaFromJson(*back);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, sample());
}

class Catalogue : public ::testing::Test {
 protected:
  void folder(const std::string& name, const std::string& metadata) {
    fs::create_directories(dir.file(name));
    testing::writeFile(dir.file(name) + "/metadata.json", metadata);
  }
  // A new Server for each call, so the result depends on the disk alone.
  std::set<std::string> loaded() {
    Server s({.data = dir.path()});
    s.loadCatalogue();
    std::set<std::string> ids;
    for (const auto& m : s.mediaList()) {
      auto byKey = s.getMedia(m.ID);  // listed under its own id
      EXPECT_TRUE(byKey && byKey->second == m) << m.ID;
      ids.insert(m.ID);
    }
    return ids;
  }
  testing::TempDir dir;
};

TEST_F(Catalogue, LoadsOnlyFoldersWhoseRecordNamesThem) {
  const std::string good = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  folder(good, R"({"id":")" + good + R"(","type":"video","extra":[1,2],"size":10})");
  // The number 1e400 is too large for a double but sits in an unknown member, so the record loads;
  // the same number as the duration in folder k makes that record fail.
  folder("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", R"({"ID":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb","x":1e400})");  // key in capitals
  folder("cccccccccccccccccccccccccccccccc", R"({"id":"CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"})");  // id in another case
  folder("dddddddddddddddddddddddddddddddd", "null");
  folder("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", R"({"name":"no id"})");
  // A size given as a string is refused, not converted; the fractional width in the next folder is
  // refused as well.
  folder("ffffffffffffffffffffffffffffffff", R"({"id":"ffffffffffffffffffffffffffffffff","size":"10"})");
  folder("gggggggggggggggggggggggggggggggg", R"({"id":"gggggggggggggggggggggggggggggggg","width":1920.5})");
  folder("hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", R"({"id":"hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh"} trailing)");
  folder("iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii", R"([{"id":"iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii"}])");
  folder("kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", R"({"id":"kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk","duration":1e400})");
  fs::create_directories(dir.file("exports"));
  fs::create_directories(dir.file("render-123"));
  testing::writeFile(dir.file("success-team-directory.json"), R"({"contacts":[]})");
  // The link leads to a valid record, but its id is that of the target folder, so it must not
  // appear under the link's name.
  fs::create_directory_symlink(dir.file(good), dir.file("jjjjjjjjjjjjjjjjjjjjjjjjjjjjjjjj"));
  EXPECT_EQ(loaded(), (std::set<std::string>{good, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"}));
}

TEST_F(Catalogue, GetMediaGivesTheProxyPathEvenWhenTheFileIsGone) {
  Server s({.data = dir.path()});
  s.addMedia(sample());
  auto found = s.getMedia(kId);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, dir.path() + "/" + kId + "/proxy.png");
  EXPECT_EQ(found->second, sample());
  // Ids match exactly: a trailing space or capital hex digits make a different key.
  for (const std::string& missing : std::vector<std::string>{"", "unknown", std::string(kId) + " ", "0123456789ABCDEF0123456789ABCDEF"}) {
    auto r = s.getMedia(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Media is missing; reopen its portable project or import it again");
  }
}

}  // namespace
}  // namespace kovira
