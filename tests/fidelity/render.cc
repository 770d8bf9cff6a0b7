/*
 * Exports timeline documents through a running service and turns the results into pixels that
 * tests can measure. Studio makes fixtures with ffmpeg, uploads them and gives out the ids that
 * documents refer to; its render returns a file path, which decode cuts into packed RGB frames.
 * codedSource and readCode are two halves of one layout, so a change to block size or position
 * must be made in both. A failed ffmpeg run or a refused request comes back as an empty value.
 */
#include "fidelity/render.h"

#include <algorithm>
#include <sstream>

namespace kovira::testing {

Rgb Frames::at(std::size_t frame, int x, int y) const {
  // Rows have no padding: in a 320-wide frame, pixel (20, 45) starts at byte (45 * 320 + 20) * 3 =
  // 43260. Only the frame index is range-checked, so x and y must lie inside the picture.
  const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
  const std::string& f = frames.at(frame);
  return {static_cast<double>(static_cast<unsigned char>(f[i])), static_cast<double>(static_cast<unsigned char>(f[i + 1])),
          static_cast<double>(static_cast<unsigned char>(f[i + 2]))};
}

Rgb Frames::mean(std::size_t frame, int x, int y, int r) const {
  Rgb sum;
  int n = 0;
  // The window is clipped at the borders and n counts what is left: at (0, 0) with r = 6 that is
  // 49 pixels, not 169.
  for (int yy = std::max(0, y - r); yy <= std::min(height - 1, y + r); ++yy)
    for (int xx = std::max(0, x - r); xx <= std::min(width - 1, x + r); ++xx) {
      const Rgb p = at(frame, xx, yy);
      sum.r += p.r, sum.g += p.g, sum.b += p.b;
      ++n;
    }
  return {sum.r / n, sum.g / n, sum.b / n};
}

Frames::Box Frames::bright(std::size_t frame) const {
  // Starts inside out, so the first bright pixel sets all four edges.
  Box b{width, height, 0, 0};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const Rgb p = at(frame, x, y);
      if ((p.r + p.g + p.b) / 3 <= 128) continue;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
      b.x1 = std::max(b.x1, x + 1), b.y1 = std::max(b.y1, y + 1);
    }
  // Any bright pixel makes x1 at least 1, so 0 means none was found.
  if (b.x1 == 0) return {};
  return b;
}

std::vector<std::string> codedSource(const std::string& marker, double seconds) {
  // marker is "R:G:B" in 0..255.
  std::istringstream in(marker);
  std::string r, g, b;
  std::getline(in, r, ':');
  std::getline(in, g, ':');
  std::getline(in, b, ':');
  // Column X/40 picks the bit: frame 5 lights blocks 0 and 2. Eight bits wrap at frame 256.
  const std::string bit = "255*mod(floor(N/pow(2,floor(X/40))),2)";
  auto channel = [&](const std::string& m) { return "if(lt(Y,90)," + bit + "," + m + ")"; };
  return {"-f", "lavfi", "-i",
          "nullsrc=s=320x180:r=25:d=" + std::to_string(seconds) + ",format=gbrp,geq=r='" + channel(r) + "':g='" +
              channel(g) + "':b='" + channel(b) + "'",
          "-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-pix_fmt", "yuv420p"};
}

Code readCode(const Frames& f, std::size_t frame) {
  Code c;
  for (int k = 0; k < 8; ++k) {
    // Samples the middle of block k, clear of edges that compression blurs.
    const Rgb p = f.mean(frame, 40 * k + 20, 45, 6);
    if ((p.r + p.g + p.b) / 3 > 128) c.number |= 1 << k;
  }
  const Rgb m = f.mean(frame, 160, 135, 10);
  const double top = std::max({m.r, m.g, m.b});
  // Black goes first, as an all-zero mean would otherwise pass the red test.
  if (top < 60) {
    c.marker = 'k';
  } else if (m.r == top && m.g < 100 && m.b < 100) {
    c.marker = 'r';
  } else if (m.g == top && m.r < 100 && m.b < 100) {
    c.marker = 'g';
  } else if (m.b == top && m.r < 100 && m.g < 100) {
    c.marker = 'b';
  }
  return c;
}

// data_ is declared before service_, so its path exists here, and service_ is destroyed before the
// folders.
Studio::Studio() : service_([this] {
  ServiceOptions o;
  o.data = data_.path();
  return o;
}()) {}

Studio::~Studio() = default;

std::string Studio::media(const std::string& name, const std::vector<std::string>& args) {
  // Cached by name alone: later calls ignore args. Failures aren't stored, so they are tried
  // again.
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  try {
    makeMedia(fixtures_.file(name), args);
  } catch (const std::exception&) {
    return {};
  }
  auto r = importUpload(service_, name, readFile(fixtures_.file(name)));
  if (r.status != 200) return {};
  const std::string id = member(r.body, "id");
  ids_[name] = id;
  ids_["proxy:" + id] = member(r.body, "proxy");
  return id;
}

std::string Studio::proxy(const std::string& id) const {
  auto it = ids_.find("proxy:" + id);
  return it == ids_.end() ? std::string() : data_.path() + "/" + id + "/" + it->second;
}

std::string Studio::render(const std::string& doc, std::string* error) {
  auto r = service_.post("/__studio_export", doc);
  if (r.status != 200) {
    if (error) *error = std::to_string(r.status) + ": " + r.body;
    return {};
  }
  return data_.path() + "/exports/" + member(r.body, "name");
}

Frames decode(const std::string& path, const std::string& scratch) {
  Frames f;
  auto s = streamEntries(path, "stream=width,height");
  if (s.count("width")) f.width = std::stoi(s["width"]);
  if (s.count("height")) f.height = std::stoi(s["height"]);
  std::string out;
  if (f.width == 0 || runProgram({"ffmpeg", "-v", "error", "-nostdin", "-y", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                  "rgb24", scratch},
                                 &out) != 0)
    return {};
  const std::string bytes = readFile(scratch);
  const std::size_t frame = static_cast<std::size_t>(f.width) * static_cast<std::size_t>(f.height) * 3;
  // Raw video has no header, so the probed size does the cutting; a partial last frame is dropped.
  for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) f.frames.push_back(bytes.substr(at, frame));
  return f;
}


std::map<std::string, std::string> streamEntries(const std::string& path, const std::string& entries) {
  std::map<std::string, std::string> out;
  std::string text;
  if (runProgram({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", entries, "-of",
                  "default=noprint_wrappers=1", path},
                 &text) != 0)
    return out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

}  // namespace kovira::testing
