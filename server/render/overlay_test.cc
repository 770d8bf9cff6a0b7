// Rendered overlays: the Base64 reading rules, the size bound, and the file
// written in pieces.
#include <gtest/gtest.h>

#include <string>

#include "render/export.h"
#include "render/export_testing.h"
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
  // A whole PNG of exactly 31,457,280 bytes: 57 bytes of signature, header,
  // end chunk and the image data chunk's framing around its data.
  const std::string png = testing::pngFile(std::string(kMaxOverlayBytes - 57, '\0'));
  ASSERT_EQ(png.size(), kMaxOverlayBytes);
  ASSERT_TRUE(writeOverlay(std::string(kOverlayPrefix) + testing::base64(png), dir.file("max.png")).has_value());
  EXPECT_EQ(kovira::testing::readFile(dir.file("max.png")), png);

  // One byte more is refused, and no file is left half written.
  const std::string over = testing::pngFile(std::string(kMaxOverlayBytes - 56, '\0'));
  auto refused = writeOverlay(std::string(kOverlayPrefix) + testing::base64(over), dir.file("over.png"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Invalid overlay image");
  EXPECT_FALSE(kovira::testing::pathExists(dir.file("over.png")));
}

TEST(OverlayFile, LongPayloadsArriveWholeThroughThePieces) {
  kovira::testing::TempDir dir;
  // A PNG around 200,000 bytes of a repeating pattern, with line breaks every 76 characters.
  std::string pattern;
  for (int i = 0; i < 200000; ++i) pattern.push_back(static_cast<char>(i * 7 % 251));
  const std::string bytes = testing::pngFile(pattern);
  std::string b64;
  const std::string plain = testing::base64(bytes);
  for (std::size_t i = 0; i < plain.size(); i += 76) b64 += plain.substr(i, 76) + "\r\n";
  ASSERT_TRUE(writeOverlay(std::string(kOverlayPrefix) + b64, dir.file("o.png")).has_value());
  EXPECT_EQ(kovira::testing::readFile(dir.file("o.png")), bytes);

  // A write error is the file system's own.
  auto missing = writeOverlay(std::string(kOverlayPrefix) + plain, dir.file("no/such/folder.png"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message, "Invalid overlay image");
  EXPECT_NE(missing.error().code, 0);
}

}  // namespace
}  // namespace kovira::render

namespace kovira::render {
namespace {

TEST(OverlayPng, OnlyWholePngFilesPass) {
  using testing::pngChunk;
  const std::string sig("\x89PNG\r\n\x1a\n", 8);
  const std::string header = pngChunk("IHDR", std::string(13, '\x01'));
  const std::string data = pngChunk("IDAT", "pixels");
  const std::string end = pngChunk("IEND", "");
  const std::string whole = testing::pngFile("pixels");
  std::string random;
  for (int i = 0; i < 200; ++i) random.push_back(static_cast<char>((i * 73 + 19) % 256));
  std::string badCrc = whole;
  badCrc[badCrc.size() - 20] ^= 1;  // a byte of the image data
  struct Case {
    const char* what;
    std::string bytes;
    bool whole;
  } cases[] = {
      {"whole", whole, true},
      {"two image data chunks and an ancillary one", sig + header + data + pngChunk("tEXt", "a") + data + end, true},
      {"empty", "", false},
      {"random bytes", random, false},
      {"cut to 60 bytes", whole.substr(0, 60), false},
      {"cut inside the end chunk", whole.substr(0, whole.size() - 1), false},
      {"SVG text", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false},
      {"signature only", sig, false},
      {"no image data", sig + header + end, false},
      {"header not first", sig + data + header + end, false},
      {"two headers", sig + header + header + data + end, false},
      {"short header", sig + pngChunk("IHDR", "abc") + data + end, false},
      {"bytes after the end", whole + "x", false},
      {"data after the end chunk", whole + data, false},
      {"end chunk with data", sig + header + data + pngChunk("IEND", "x"), false},
      {"wrong checksum", badCrc, false},
      {"length past the data", sig + header + std::string("\x00\x00\x10\x00IDAT", 8) + "abc", false},
      {"length above 2^31", sig + header + std::string("\x80\x00\x00\x00IDAT", 8), false},
      {"type not letters", sig + header + pngChunk("ID1T", "x") + data + end, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWholePng(c.bytes), c.whole) << c.what;
    // The same answer when the bytes come one at a time.
    PngCheck check;
    for (const char ch : c.bytes) check.feed(std::string_view(&ch, 1));
    EXPECT_EQ(check.complete(), c.whole) << c.what << " (byte by byte)";
  }
}

}  // namespace
}  // namespace kovira::render
