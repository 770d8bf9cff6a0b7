// The picture half of an export's filter graph: the black background, one
// composited layer per visual clip, and the conversion to the output format.
#include <cmath>
#include <string>

#include "render/export.h"
#include "render/numbers.h"

namespace kovira::render {
namespace {

std::string str(int v) { return std::to_string(v); }

// The clip fitted into its w x h box as RGBA.
std::string fitText(int w, int h, bool cover) {
  if (cover)
    return "scale=" + str(w) + ":" + str(h) + ":force_original_aspect_ratio=increase,crop=" + str(w) + ":" + str(h) +
           ",format=rgba";
  return "scale=" + str(w) + ":" + str(h) + ":force_original_aspect_ratio=decrease,format=rgba,pad=" + str(w) + ":" +
         str(h) + ":(ow-iw)/2:(oh-ih)/2:color=black@0";
}

}  // namespace

void beginVideo(Graph& g, const Settings& s) {
  g.args.insert(g.args.end(), {"-f", "lavfi", "-i",
                               "color=c=black:s=" + str(s.width) + "x" + str(s.height) + ":r=" + str(s.fps) +
                                   ":d=" + decimal4(s.duration)});
  g.statements.push_back("[0:v]format=rgba[base0]");
}

void addVisualClip(Graph& g, const Settings& s, const Clip& clip, bool fill) {
  const json::Object& o = *clip.object;
  const double L = clip.length;
  const int w = static_cast<int>(std::trunc(clamp(field(o, "w", s.width), 2, 2.0 * s.width)));
  const int h = static_cast<int>(std::trunc(clamp(field(o, "h", s.height), 2, 2.0 * s.height)));
  const double x = field(o, "x", 0);
  const double y = field(o, "y", 0);
  const double opacity = clamp(field(o, "opacity", 1), 0, 1);
  const double angle = field(o, "rotation", 0) * 3.141592653589793 / 180;
  const std::string_view transition = text(o, "transition");
  const double d = clamp(field(o, "transitionDuration", 0), 0, 0.5 * L);

  // Stills are PNG files (overlays and picture proxies alike), read as PNG
  // without probing other formats, and by their exact name, never as a
  // numbered-image pattern.
  if (clip.still)
    g.args.insert(g.args.end(),
                  {"-f", "image2", "-pattern_type", "none", "-c:v", "png", "-loop", "1", "-framerate", str(s.fps)});
  g.args.insert(g.args.end(), {"-i", clip.path});

  const std::string layer = "v" + str(clip.input);
  std::string st = "[" + str(clip.input) + ":v]trim=start=" + decimal4(clip.trim) +
                   ":duration=" + decimal4(L * clip.speed) + ",setpts=(PTS-STARTPTS)/" + decimal4(clip.speed) + "," +
                   fitText(w, h, fill && !clip.overlay) + ",setsar=1,colorchannelmixer=aa=" + decimal4(opacity);
  // The canvas is the bounding box of the picture turned by the same angle.
  if (angle != 0) {
    const std::string a = decimal4(angle);
    st += ",rotate=" + a + ":c=none:ow=rotw(" + a + "):oh=roth(" + a + ")";
  }
  if (!(transition.empty() || transition == "cut" || !(d > 0))) {
    if (transition == "cross") {
      st += ",fade=t=in:st=0:d=" + decimal4(d) + ":alpha=1,fade=t=out:st=" + decimal4(L - d) + ":d=" + decimal4(d) +
            ":alpha=1";
    } else {
      const std::string colour = transition == "white" ? "white" : "black";
      st += ",fade=t=in:st=0:d=" + decimal4(d) + ":color=" + colour + ",fade=t=out:st=" + decimal4(L - d) +
            ":d=" + decimal4(d) + ":color=" + colour;
    }
  }
  st += ",setpts=PTS+" + decimal4(clip.start) + "/TB[" + layer + "]";
  g.statements.push_back(std::move(st));

  const std::string next = "base" + str(++g.baseCounter);
  g.statements.push_back("[" + g.base + "][" + layer + "]overlay=x=" + decimal4(x) + "+(" + str(w) +
                         "-overlay_w)/2:y=" + decimal4(y) + "+(" + str(h) + "-overlay_h)/2:enable='between(t," +
                         decimal4(clip.start) + "," + decimal4(clip.start + L) +
                         ")':eof_action=pass:repeatlast=0[" + next + "]");
  g.base = next;
}

void closeVideo(Graph& g) { g.statements.push_back("[" + g.base + "]format=yuv420p[outv]"); }

}  // namespace kovira::render
