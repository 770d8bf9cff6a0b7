// Real exports through the running service, and their pictures decoded to RGB
// for measuring: frames, pixels, boxes and the frame codes of coded sources.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/testing.h"

namespace kovira::testing {

struct Rgb {
  double r = 0, g = 0, b = 0;
};

// Decoded 8-bit RGB frames of one file, in presentation order.
struct Frames {
  int width = 0, height = 0;
  std::vector<std::string> frames;  // width * height * 3 bytes each
  std::size_t size() const { return frames.size(); }
  Rgb at(std::size_t frame, int x, int y) const;
  // The mean of the (2r+1) x (2r+1) pixels around (x, y).
  Rgb mean(std::size_t frame, int x, int y, int r) const;
  // The smallest box [x0, x1) x [y0, y1) holding every pixel brighter than
  // mid grey; all zero when there is none.
  struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  };
  Box bright(std::size_t frame) const;
};

// A coded source: each frame's top half carries its frame number as eight
// black or white blocks of 40 x 90 pixels (bit 0 on the left), its bottom half
// one marker colour. 320 x 180 at 25 frames per second.
inline constexpr int kCodeWidth = 320, kCodeHeight = 180, kCodeRate = 25;
std::vector<std::string> codedSource(const std::string& marker, double seconds);

// What a frame of a coded source (or of black) reads back as.
struct Code {
  int number = 0;       // the frame number in the blocks
  char marker = '?';    // 'k' black, 'r' red, 'g' green, 'b' blue, '?' unclear
};
Code readCode(const Frames& f, std::size_t frame);

// One service with a data folder and a fixture folder for one test program.
class Studio {
 public:
  Studio();
  ~Studio();
  Studio(const Studio&) = delete;
  Studio& operator=(const Studio&) = delete;

  // Makes a fixture with ffmpeg (arguments before its output path) once, imports
  // it, and gives its catalogue id; empty when that failed.
  std::string media(const std::string& name, const std::vector<std::string>& args);
  // Posts a timeline document; the exported file's path, or empty with `error` set.
  std::string render(const std::string& doc, std::string* error);
  // The proxy file of an imported item.
  std::string proxy(const std::string& id) const;
  const TempDir& fixtures() const { return fixtures_; }

 private:
  TempDir data_, fixtures_;
  Service service_;
  std::map<std::string, std::string> ids_;
};

// Decodes a file's picture to RGB with FFmpeg's own reading of its colour tags.
Frames decode(const std::string& path, const std::string& scratch);

// Values of one stream's entries as FFprobe reports them ("key=value" lines).
std::map<std::string, std::string> streamEntries(const std::string& path, const std::string& entries);

}  // namespace kovira::testing
