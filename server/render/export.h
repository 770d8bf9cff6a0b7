// The export renderer: one timeline document becomes one MP4 file through a
// single FFmpeg run with one filter graph, or, when the timeline holds more
// layers than one run should composite, through parts joined afterwards.
//
// How a timeline becomes one filter graph
//
// Document. The route hands over the decoded timeline document. readSettings
// reads and checks the numbers fixed for the whole export: the length D, the
// output size W x H and the frame rate F. Nothing is created before these
// checks pass. exportDocument then makes the render folder (removed again on
// every way out), the exports folder and the output name, and asks planExport
// for the plan.
//
// Walk. planExport walks the tracks from the last to the first, and the clips
// of each walked track in list order. A visual track is walked unless it is
// hidden; an audio track unless it is muted or another track is soloed. Every
// clip object of a walked track is counted (at most 300), whether or not it is
// then dropped for its timing. A clip that stays gets its source: a rendered
// overlay (a PNG data URL, decoded straight into the render folder) or a
// catalogue item found through the media look-up. A clip that adds an input
// takes the next input number; input 0 is the black background. Inputs,
// statements and labels are therefore numbered in walk order, picture and
// sound clips alike.
//
// Video layer statements. The picture is a stack: [0:v] becomes [base0], and
// every visual clip i prepares its layer [vi] (trim, retime, fit into its box,
// opacity, rotation, transition, shift to its start) and lays it over the
// stack so far, giving the next [baseK]. The first track walked lies at the
// bottom, so the document's first track ends up on top. The last stack label
// is converted to [outv].
//
// Audio chains and buses. Every sound clip i becomes one chain [i:a] -> [ai]
// (trim, tempo steps, gain, fades, delay to its start) and joins the bus of
// its track's type: main ("audio"), music or narration. At the end the music
// may be ducked under the narration (two bus mixes, a split and a side-chain
// compressor), and everything meets in one final mix [outa], cut to D and
// limited (the limiter adds no gain of its own). With normalisation a first
// run measures the loudness of the sound alone, and the final mix gets the
// gain to the target and a true-peak limit. Without any sound clip there is
// no [outa] and the file has no sound.
//
// Argument list. The statements are joined with ";" into the graph text;
// the background input and the clips' inputs come first, then the graph, the
// mappings, the length, the frame rate, the encoder settings and the output
// path. runPlan hands the list to the FFmpeg runner, which writes under a
// temporary ".partial.mp4" name, measures the file with the prober and
// removes it again unless it has length D (within 0.3 s), size W x H and,
// when the graph has sound, a sound stream; only then does the file get its
// own name.
//
// Frame grid. Every layer is resampled to the output frames and kept for
// exactly the frames n with S0 <= n/F < S0 + L; it is composited in RGB and
// the result converted to BT.709 4:2:0, which the file's tags state.
//
// Parts. With more than a few layers, planParts cuts the timeline at clip
// edges into stretches of frames with at most eight layers each; every part
// is its own run that opens only the clips it shows (a clip begun in an
// earlier part is read from where that part starts), encoded alike. The sound
// is mixed once over the whole length in a run of its own, and a last run
// joins the parts and the sound without encoding again into the temporary
// name, which is then checked like a single run's file. Should the sound need
// a lower limit, only the sound run and the join are run again. The parts,
// the sound and the join list lie in the render folder.
//
// Sound groups. A run opens a decoder (and a reading thread) for every input,
// so with more than eight sound clips groupSounds first mixes them, per bus
// and in timeline order, twenty at a time into lossless files in the render
// folder, each covering only its clips' stretch; groups of groups follow until
// few are left, and those stand in the walk for the clips, in the single run,
// the sound run of a plan in parts and the loudness measure alike. A group is
// a plain sum, so the buses, ducking, limit and loudness of the final mix are
// those of the clips. A clip that starts inside its source seeks there and
// reads only what it plays.
//
// Everything up to the argument list is a pure function of the document, the
// media look-up and the working paths (planExport), so the graph can be built
// and checked without running FFmpeg; exportDocument does nothing more than
// set up, plan and run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "json/json.h"
#include "media/media.h"
#include "render/host.h"

namespace kovira::render {

// Values fixed for one export.
struct Settings {
  double duration = 0;  // D, seconds
  int width = 0;        // W
  int height = 0;       // H
  int fps = 0;          // F
};

// The document checks (length, then size) and the frame rate.
Result<Settings> readSettings(const json::Object& doc);
// safe(name) + "_" + tag + ".mp4"; `tag` is the first 8 digits of a fresh id.
std::string outputName(const json::Object& doc, std::string_view tag);

// A new file in the exports folder: safe(name) + "_" + 8 fresh hexadecimal
// digits + extension, under <data folder>/exports (made when missing; a folder
// that cannot be made shows as FFmpeg's failure to write the output).
struct ExportFile {
  std::string name;  // file name alone
  std::string path;  // absolute path
};
ExportFile newExportFile(const std::string& dataFolder, std::string_view name, std::string_view extension);
// Paths handed to FFmpeg are absolute, so that the runner's input whitelists
// apply to every file input even when the data folder was given relative.
std::string absolute(const std::string& path);

// Resolves a media id to the proxy path and a copy of the record.
using MediaLookup = std::function<Result<std::pair<std::string, Media>>(const std::string& id)>;

// Where one export works and writes.
struct Environment {
  std::string renderDir;   // overlays are written here
  std::string outputName;  // file name alone
  std::string outputPath;  // exports folder joined with the name
  MediaLookup media;
};

// Loudness normalisation: the target, the limit of the true peaks in the mix,
// and the ceiling of the encoded file's true peak.
inline constexpr double kTargetLoudness = -16;   // LUFS
inline constexpr double kTruePeakLimit = 0.7499; // -2.5 dBTP, 1 dB below the -1.5 promised after encoding
inline constexpr double kTruePeakCeiling = -1.5; // dBTP of the encoded file

// Everything FFmpeg needs for one export.
struct Plan {
  Settings settings;
  std::vector<std::string> args;        // the finished argument list
  std::vector<std::string> statements;  // joined with ";" they are the graph
  bool hasSound = false;
  std::string outputName;
  std::string outputPath;   // the final name, given only once the file passed its check
  std::string partialPath;  // where FFmpeg writes
  // With loudness normalisation: a run of the sound alone that measures its
  // integrated loudness, and the statement whose gain follows the measure
  // (in `statements`, or in `soundStatements` for a plan in parts).
  std::vector<std::string> measureArgs;
  int gainStatement = -1;
  // A timeline with many layers is rendered in parts instead of `args`: each
  // part a stretch of frames with a few layers, encoded alike and run several
  // at once; the sound mixed once over the whole length; then the parts and
  // the sound joined without encoding again into `partialPath`.
  std::vector<std::vector<std::string>> parts;
  std::vector<double> partSeconds;  // the length of each part
  std::vector<std::string> sound;   // empty without sound
  std::vector<std::string> soundStatements;
  std::vector<std::string> join;
  // A timeline with many sound clips first mixes them in groups of a few,
  // each group into a lossless file in the render folder covering only its
  // clips' stretch; the later runs read the groups instead of the clips.
  std::vector<std::vector<std::string>> premixes;
  std::vector<double> premixSeconds;  // the length of each group's file
};

// Written while it renders: "<stem>.partial.mp4" beside the final name.
std::string partialPath(const std::string& outputPath);

// The integrated loudness (LUFS) and the true peak (dBTP) in the summary that
// FFmpeg's loudness meter logs.
Result<double> integratedLoudness(std::string_view log);
Result<double> truePeak(std::string_view log);
// The plan with its normalisation gain and limit set: the gain statement and the graph text.
void setGain(Plan& plan, double gainDb, double limit = kTruePeakLimit);

// Walks the document and builds the whole plan; writes the rendered overlays.
Result<Plan> planExport(const json::Object& doc, const Settings& settings, const Environment& env);

// Runs the plan, checks the file and returns the output name; the file is
// removed when the run or the check fails.
Result<std::string> runPlan(const Context& ctx, const Host& host, Plan plan);

// The result check: probe succeeded, length within 0.3 s of D, exact size,
// and a sound stream when the graph has sound.
bool outputPasses(const Result<Media>& probed, const Settings& settings, bool hasSound);

// ---- Stages of the walk, shared by the graph files.

// One clip handed to the video or the audio graph.
struct Clip {
  const json::Object* object = nullptr;
  int input = 0;        // input index i
  double start = 0;     // S0
  double length = 0;    // L
  double trim = 0;      // T
  double speed = 1;     // s
  std::string path;     // source file
  bool still = false;   // a picture without time of its own
  bool overlay = false; // a rendered overlay
};

// Working state of one export.
struct Graph {
  std::vector<std::string> args;
  std::vector<std::string> statements;
  int baseCounter = 0;
  std::string base = "base0";
  std::vector<std::string> mainBus, musicBus, narrationBus;
  int gainStatement = -1;  // the final mix, when its gain follows a measure
};

enum class Bus { Main, Music, Narration };

// Video layer graph: the background, one layer per visual clip, the closing statement.
void beginVideo(Graph& g, const Settings& s);
void addVisualClip(Graph& g, const Settings& s, const Clip& clip, bool fill);
void closeVideo(Graph& g);

// Audio mix graph: one chain per sound clip, then buses and the final mix.
// closeAudio returns whether the export has sound.
enum class Loudness {
  Plain,      // limited at 0.95 of full scale
  Normalize,  // a gain to the target loudness, true peaks limited
  Measure,    // the bare mix through the loudness meter
};
void addAudioClip(Graph& g, const Clip& clip, Bus bus);
bool closeAudio(Graph& g, const Settings& s, bool duckMusic, Loudness loudness);
// The end of the normalised mix after its cut: gain, limiting and the pad.
std::string normalizeTail(double gainDb, double limit);

// The statements joined with ";": the graph text.
std::string graphText(const std::vector<std::string>& statements);

// Appends the graph, mappings, length, frame rate, encoder settings and output path.
void finishArguments(Graph& g, const Settings& s, bool hasSound, const std::string& outputPath);

// The accepted clips of a walk, in walk order.
struct Walked {
  std::vector<std::pair<Clip, bool>> visual;  // with whether it is cover-fitted
  std::vector<std::pair<Clip, Bus>> sound;
  bool duckMusic = false, normalizeAudio = false;
};

// The sound of a walk alone, inputs numbered from 0: its clips' chains and the
// mix closed for `loudness` (the measure run, or the sound run of a plan in parts).
Graph soundAlone(const Walked& walked, const Settings& s, Loudness loudness);

// With more sound clips than one run should open, fills the plan's sound
// groups (level by level until few are left) and puts the groups in place of
// the walk's sound clips; whether it did.
bool groupSounds(Plan& plan, Walked& walked, const std::string& renderDir);

// Cuts the timeline into parts with at most a few layers each when it holds
// more; fills the plan's parts, sound and join runs (writing the join list
// into the render folder), or leaves them empty for a single run.
Result<void> planParts(Plan& plan, const Walked& walked, const std::string& renderDir);
// The share of a render in parts that is written, passed to its task as the
// current stage's share: the seconds written by every run, each weighted by
// what a second of it costs, against the weighted length of them all. A run's
// count only rises, reports of runs at once may come in any order.
// A plan without parts but with sound groups counts its single run as the join.
class PartsShare {
 public:
  PartsShare(tasks::Task* task, const Plan& plan);
  // Runs are numbered: the parts in order, then the sound, then the join,
  // then the sound groups.
  static std::size_t soundRun(const Plan& plan) { return plan.parts.size(); }
  static std::size_t joinRun(const Plan& plan) { return plan.parts.size() + 1; }
  static std::size_t premixRun(const Plan& plan, std::size_t k) { return plan.parts.size() + 2 + k; }
  // Run `run` has written `secs` of its output.
  void wrote(std::size_t run, double secs);
  // Run `run` has written all of its output.
  void finished(std::size_t run);

 private:
  // Mixing and encoding a second of sound, and copying a second into the
  // joined file, cost a small part of what encoding a second of picture does.
  static constexpr double kSoundWeight = 0.1, kJoinWeight = 0.02;
  struct Run {
    double length, weight, written;
  };
  tasks::Task* const task_;
  std::mutex mu_;
  std::vector<Run> runs_;  // `written` guarded by mu_
  double total_ = 0;
};
// Runs the parts, several at once, then the sound and the join of a plan in
// parts, reporting the share of the whole written to `share`.
Result<void> runParts(const Context& ctx, const Host& host, const Plan& plan, PartsShare& share);
// Runs the sound groups of a plan one after another (each a few decoders).
Result<void> runPremixes(const Context& ctx, const Host& host, const Plan& plan, PartsShare& share);
// Runs the sound and the join again, after the sound's limit was lowered.
Result<void> rerunSound(const Context& ctx, const Host& host, const Plan& plan);

// ---- Rendered overlays.

inline constexpr std::string_view kOverlayPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxOverlayBytes = 31457280;

// Follows the chunks of a PNG file as its bytes are fed in pieces; complete()
// holds once a whole file has been fed and nothing after it.
class PngCheck {
 public:
  void feed(std::string_view bytes);
  bool complete() const { return state_ == State::End; }

 private:
  enum class State { Signature, Length, Type, Data, Crc, End, Bad };
  static constexpr std::uint32_t kIhdr = 0x49484452, kIdat = 0x49444154, kIend = 0x49454e44;
  bool startChunk();
  void next(State s);
  void fail();

  State state_ = State::Signature;
  std::size_t count_ = 0;        // bytes of the current field
  std::uint32_t length_ = 0, type_ = 0, stored_ = 0, crc_ = 0;
  std::uint32_t remaining_ = 0;  // data bytes of the current chunk seen
  std::size_t chunks_ = 0;
  bool sawData_ = false;
};
bool isWholePng(std::string_view bytes);

// Checks a data URL and decodes its PNG bytes into a new owner-only file at
// `path`, in pieces, without holding the decoded image whole.
Result<void> writeOverlay(std::string_view dataUrl, const std::string& path);

// Size of standard padded Base64 text once decoded (CR and LF ignored), or
// an error for text that does not decode. With `sink`, the bytes are handed
// to it in pieces as they are decoded.
Result<std::size_t> decodeBase64(std::string_view text,
                                 const std::function<Result<void>(std::string_view)>* sink = nullptr);

// ---- Graph diagnostics (tests and fuzzing).

// Every label read by a statement is made by exactly one earlier statement and
// read once, input streams ([N:v], [N:a]) name one of `inputs` inputs, and
// [outv] is made; [outv] and [outa] are left for the mappings.
Result<void> checkLabels(const std::vector<std::string>& statements, int inputs);

}  // namespace kovira::render
