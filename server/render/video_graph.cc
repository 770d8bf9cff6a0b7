// The picture half of an export's filter graph: the black background, one
// composited layer per visual clip, and the conversion to the output format.
#include <algorithm>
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

// Source seconds decoded before a clip's trim point, so that the frame showing
// at that point (which starts up to one source frame earlier) is kept.
constexpr double kPreroll = 0.1;
// Source seconds decoded past a clip's end, so that the layer lasts beyond its
// last covered output frame and never ends early.
constexpr double kTail = 0.15;
// Layer frames are moved this much earlier so that a frame meant for a grid
// point but rounded a little past it in its time base still shows there.
constexpr double kEarly = 0.0005;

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
  const bool dip = !(transition.empty() || transition == "cut" || transition == "cross" || !(d > 0));
  const std::string colour = transition == "white" ? "white" : "black";

  // A clip may have begun before this render's time zero (a part of a longer
  // timeline): `phase` seconds of it lie before, and are neither read nor shown.
  const double phase = clip.start < 0 ? -clip.start : 0;
  const double from = clip.trim + phase * clip.speed;  // source seconds at the first shown moment

  // Only the stretch the clip shows is read: a moving picture is sought to just
  // before that point and read for its length; a still loops for its length.
  // Stills are PNG files (overlays and picture proxies alike), read as PNG
  // without probing other formats, and by their exact name, never as a
  // numbered-image pattern.
  const double preroll = clip.still ? 0 : std::min(from, kPreroll);
  g.args.insert(g.args.end(), {"-threads", "1"});
  if (clip.still) {
    g.args.insert(g.args.end(), {"-f", "image2", "-pattern_type", "none", "-c:v", "png", "-loop", "1", "-framerate",
                                 str(s.fps), "-t", decimal4(L - phase + kTail)});
  } else {
    if (from - preroll > 0) g.args.insert(g.args.end(), {"-ss", decimal4(from - preroll)});
    g.args.insert(g.args.end(), {"-t", decimal4(preroll + (L - phase) * clip.speed + kTail)});
  }
  g.args.insert(g.args.end(), {"-i", clip.path});

  // The layer's own time runs from zero at the clip's trim point. Times are
  // kept in microseconds, so that moving a frame never rounds it onto a
  // neighbouring frame of a coarse time base.
  std::string retime;
  if (clip.still) {
    retime = phase > 0 ? "PTS-STARTPTS+" + decimal4(phase) + "/TB" : "PTS-STARTPTS";
  } else {
    retime = "(PTS-" + decimal4(preroll) + "/TB)/" + decimal4(clip.speed);
    if (phase > 0) retime += "+" + decimal4(phase) + "/TB";
  }
  const std::string layer = "v" + str(clip.input);
  std::string st = "[" + str(clip.input) + ":v]settb=AVTB,setpts=" + retime + "," +
                   fitText(w, h, fill && !clip.overlay) + ",setsar=1,colorchannelmixer=aa=" + decimal4(opacity);
  // The canvas is the bounding box of the picture turned by the same angle.
  if (angle != 0) {
    const std::string a = decimal4(angle);
    st += ",rotate=" + a + ":c=none:ow=rotw(" + a + "):oh=roth(" + a + ")";
  }
  if (transition == "cross" && d > 0) {
    st += ",fade=t=in:st=0:d=" + decimal4(d) + ":alpha=1,fade=t=out:st=" + decimal4(L - d) + ":d=" + decimal4(d) +
          ":alpha=1";
  } else if (dip) {
    // Planar RGB with alpha: the colour ramps linearly and the alpha is left
    // alone, so an opaque picture dips to an opaque colour.
    st += ",format=gbrap,fade=t=in:st=0:d=" + decimal4(d) + ":color=" + colour + ",fade=t=out:st=" + decimal4(L - d) +
          ":d=" + decimal4(d) + ":color=" + colour + ",format=rgba";
  }
  // On the timeline the layer is resampled to the output frame grid, each
  // output frame taking the last layer frame at or before its time, and kept
  // for exactly the frames n with S0 <= n/F < S0 + L. Two transparent frames
  // follow, because the composite drops a layer's last frame when the layer
  // ends on it; then the stack below passes through.
  const double first = std::ceil(clip.start * s.fps - 1e-6);
  const double end = std::ceil((clip.start + L) * s.fps - 1e-6);
  st += ",setpts=PTS+" + decimal4(clip.start - kEarly) + "/TB,fps=" + str(s.fps) +
        ":round=up,trim=start=" + decimal4(std::max(first, 0.0) / s.fps) + ":end=" + decimal4((end + 2) / s.fps) +
        ",fade=t=out:st=" + decimal4((end - 1) / s.fps + 0.0001) + ":d=" + decimal4(1.0 / s.fps - 0.0002) +
        ":alpha=1[" + layer + "]";
  g.statements.push_back(std::move(st));

  const std::string next = "base" + str(++g.baseCounter);
  g.statements.push_back("[" + g.base + "][" + layer + "]overlay=x=" + decimal4(x) + "+(" + str(w) +
                         "-overlay_w)/2:y=" + decimal4(y) + "+(" + str(h) +
                         "-overlay_h)/2:eof_action=pass:repeatlast=0:format=rgb[" + next + "]");
  g.base = next;
}

// The composite is converted to 4:2:0 with the BT.709 matrix in limited range,
// which the file's tags then state.
void closeVideo(Graph& g) {
  g.statements.push_back("[" + g.base +
                         "]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,"
                         "format=yuv420p[outv]");
}

}  // namespace kovira::render
