// The allow-list of workspace files: path form, prefix, extensions.
#include "main/allowed_asset.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace kovira {
namespace {

struct Case {
  std::string path;
  bool allowed;
};

TEST(AllowedAsset, PathsOfTheWorkspace) {
  const Case cases[] = {
      {"Kovira.html", true},
      {"app.js", true},
      {"Assets/Kovira_Favicon_4_1_5.ico", true},
      {"Assets/sub/dir/font.woff2", true},
      {"Assets/app.JS", true},          // extension in any case
      {"Assets/.png", true},            // a name that is only an extension
      {"Assets/a..png", true},          // dots inside an element are fine
      {"FAVICON.ICO", true},
      {"Assets/caf\xc3\xa9.png", true},  // UTF-8 names
      {"assets/app.js", false},         // prefix is case-sensitive
      {"Other/app.js", false},
      {"Assetsx/app.js", false},
      {"/app.js", false},               // leading, doubled, trailing slash
      {"Assets//a.png", false},
      {"Assets/a.png/", false},
      {"Assets/./a.png", false},
      {"Assets/../Kovira.html", false},
      {"..", false},
      {".", false},
      {"", false},
      {"Assets\\a.png", false},
      {"a\\b.png", false},
      {"C:a.png", false},
      {"Assets/a:b.png", false},
      {"Assets/bad\xff.png", false},    // not UTF-8
      {"Assets/\xed\xa0\x80.png", false},  // a surrogate is not UTF-8 either
      {"Assets/page.htm", false},
      {"Assets/data.txt", false},
      {"Assets/README", false},
      {"Assets/archive.tar.gz", false},
      {"Assets/song.mp3", false},
      {"Assets/mod.mjs", false},
      {"Assets.v2/readme", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedAsset(c.path), c.allowed) << c.path;
}

TEST(AllowedAsset, EveryAllowedExtension) {
  for (const char* ext : {".html", ".js", ".css", ".json", ".wasm", ".png", ".jpg", ".jpeg", ".gif", ".webp",
                          ".svg", ".ico", ".mp4", ".webm", ".pdf", ".docx", ".ttf", ".woff", ".woff2"}) {
    EXPECT_TRUE(allowedAsset(std::string("Assets/x") + ext)) << ext;
    std::string upper = ext;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(allowedAsset("x" + upper)) << upper;
  }
}

TEST(AllowedAsset, NonAsciiCapitalsWhoseLowerCaseIsAscii) {
  // U+0130 lower-cases to 'i'; U+212A (KELVIN SIGN) to 'k'; U+017F is already lower case.
  EXPECT_TRUE(allowedAsset("Assets/x.G\xc4\xb0" "F"));
  EXPECT_TRUE(allowedAsset("\xc4\xb0" ".\xc4\xb0" "co"));
  EXPECT_FALSE(allowedAsset("x.c\xc5\xbf\xc5\xbf"));  // long s does not lower to 's'
  EXPECT_EQ(lowerExtension(".\xe2\x84\xaa"), ".k");
}

TEST(AllowedAsset, ExtensionAndType) {
  EXPECT_EQ(assetExtension("Assets/archive.tar.gz"), ".gz");
  EXPECT_EQ(assetExtension("Assets.d/README"), "");
  EXPECT_EQ(assetExtension("a.b\\c"), "");
  EXPECT_EQ(assetExtension("Kovira.HTML"), ".HTML");
  EXPECT_EQ(assetContentType(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(assetContentType(".ico"), "image/vnd.microsoft.icon");
  EXPECT_EQ(assetContentType(".docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(assetContentType(".woff2"), "");  // by content
  EXPECT_EQ(assetContentType(".txt"), "");
}

}  // namespace
}  // namespace kovira
