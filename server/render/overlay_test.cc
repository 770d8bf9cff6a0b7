// Rendered overlays: the Base64 reading rules, the size bound, and the file
// written in pieces.
#include <gtest/gtest.h>

#include <string>

#include "render/export.h"
#include "support/testing.h"

namespace kovira::render {
namespace {

TEST(OverlayBase64, PaddedStandardAlphabetWithLineBreaksIgnored) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"TWFu", true, "Man"},
      {"TWE=", true, "Ma"},
      {"TQ==", true, "M"},
      {"TW\r\nFu\nTQ\n=\r\n=\n", true, "ManM"},
      {"+/+/", true, "\xfb\xff\xbf"},
      {"\n\n", true, ""},
      {"TWF", false, ""},     // a quantum cut short
      {"TQ", false, ""},      // padding is required
      {"TQ=", false, ""},     // the second pad is missing
      {"T===", false, ""},    // padding too early
      {"====", false, ""},
      {"TQ==TWFu", false, ""},  // nothing may follow the padding
      {"TQ==\n=", false, ""},
      {"TW-u", false, ""},    // URL alphabet
      {"TW_u", false, ""},
      {"TW u", false, ""},    // blanks are not line breaks
      {"TWFu\t", false, ""},
      {"TR==", true, "M"},    // unused bits need not be zero
  };
  for (const auto& c : cases) {
    std::string out;
    const std::function<Result<void>(std::string_view)> sink = [&](std::string_view b) -> Result<void> {
      out.append(b);
      return {};
    };
    auto n = decodeBase64(c.text, &sink);
    EXPECT_EQ(n.has_value(), c.ok) << c.text;
    if (n && c.ok) {
      EXPECT_EQ(*n, c.bytes.size()) << c.text;
      EXPECT_EQ(out, c.bytes) << c.text;
    }
    auto counted = decodeBase64(c.text);
    EXPECT_EQ(counted.has_value(), c.ok) << c.text;
  }
}

TEST(OverlayBase64, ThirtyMebibytesAreTheBound) {
  kovira::testing::TempDir dir;
  const std::string prefix(kOverlayPrefix);
  // 31,457,280 bytes are 10,485,760 full quanta: "AAAA" decodes to three zero bytes.
  std::string url = prefix;
  url.reserve(prefix.size() + 41943048);
  url.append(41943040, 'A');
  ASSERT_TRUE(writeOverlay(url, dir.file("max.png")).has_value());
  EXPECT_EQ(kovira::testing::readFile(dir.file("max.png")).size(), kMaxOverlayBytes);

  // One byte more is refused, and no file is left half written.
  url.append("AA==");
  auto over = writeOverlay(url, dir.file("over.png"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "Invalid overlay image");
  EXPECT_FALSE(kovira::testing::pathExists(dir.file("over.png")));
}

TEST(OverlayFile, LongPayloadsArriveWholeThroughThePieces) {
  kovira::testing::TempDir dir;
  // 200,000 bytes of a repeating pattern, with line breaks every 76 characters.
  std::string bytes;
  for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7 % 251));
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    b64 += abc[v >> 18 & 63];
    b64 += abc[v >> 12 & 63];
    b64 += i + 1 < bytes.size() ? abc[v >> 6 & 63] : '=';
    b64 += i + 2 < bytes.size() ? abc[v & 63] : '=';
    if (b64.size() % 78 == 76) b64 += "\r\n";
  }
  ASSERT_TRUE(writeOverlay(std::string(kOverlayPrefix) + b64, dir.file("o.png")).has_value());
  EXPECT_EQ(kovira::testing::readFile(dir.file("o.png")), bytes);

  // A write error is the file system's own.
  auto missing = writeOverlay(std::string(kOverlayPrefix) + "TWFu", dir.file("no/such/folder.png"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message, "Invalid overlay image");
  EXPECT_NE(missing.error().code, 0);
}

}  // namespace
}  // namespace kovira::render
