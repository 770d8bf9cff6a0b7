// Long operations as tasks: a client names one with the X-Kovira-Task header,
// asks how far it is and may end it. A task follows its stages, reads the
// progress reports FFmpeg writes (and the bytes of an upload), estimates the
// time left, and ends the context its work runs in when cancelled or, for a
// render, when no progress was reported for the stall limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/reader.h"

namespace kovira::tasks {

using Clock = std::chrono::steady_clock;

enum class Kind { Import, Export, Speech, Combine };
enum class State { Running, Done, Failed, Cancelled };

std::string_view kindName(Kind kind);
std::string_view stateName(State state);

inline constexpr std::string_view kBadIdText = "The task id must be 1 to 64 letters, digits, '-' or '_'.";
inline constexpr std::string_view kCancelledText = "Cancelled.";
inline constexpr std::string_view kNoSuchTaskText = "No such task";
inline constexpr std::chrono::milliseconds kStallLimit = std::chrono::minutes(5);

// 1 to 64 characters of A-Z a-z 0-9 '_' '-'.
bool validId(std::string_view id);

// One step of a task's work and its share of the whole figure.
struct Stage {
  std::string_view name;
  double weight;
};
// The stages of a kind of task, in order; the weights add up to 1.
const std::vector<Stage>& stagesOf(Kind kind);

// The sentence of a render ended for reporting no progress for `limit`.
std::string stallText(Clock::duration limit);

struct Snapshot {
  std::string id;
  Kind kind = Kind::Export;
  State state = State::Running;
  std::string stage;
  std::optional<double> progress;  // 0..1, none while nothing is known
  double elapsed = 0;               // seconds
  std::optional<double> remaining;  // seconds, none while unknown
  std::string result;               // JSON text of a done render's answer, or empty
};

// {"id":…,"kind":…,"state":…,"stage":…,"progress":…,"elapsed":…,"remaining":…,"result":…}
std::string toJson(const Snapshot& s);

class Task {
 public:
  Task(std::string id, Kind kind, Clock::time_point now = Clock::now());
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string& id() const { return id_; }
  Kind kind() const { return kind_; }

  // Moves on to the named stage (a later one of this kind; others are ignored),
  // whose output will be `expectedSeconds` long (0 when not known).
  void enter(std::string_view stage, double expectedSeconds = 0, Clock::time_point now = Clock::now());
  // The share of the current stage done, 0 to 1; a figure below the best so far changes nothing.
  void advance(double fraction, Clock::time_point now = Clock::now());
  // FFmpeg has written `seconds` of the current stage's output.
  void wrote(double seconds, Clock::time_point now = Clock::now());
  // The last moment the work was seen to move on.
  Clock::time_point lastProgress() const;

  // The context that cancel() ends; null to let go of it before it is destroyed.
  void bind(Context* context);
  // Ends the work of a running task; false when it has already finished.
  bool cancel();
  bool cancelRequested() const;
  // Marks the work as ended for want of progress and ends its context.
  void stall();
  bool stalled() const;

  // Running becomes done unless a cancel came first; false then (the caller
  // undoes what the work made and answers as cancelled). `result` is the
  // JSON text of what a render made, shown to a client that asks later.
  bool complete(Clock::time_point now = Clock::now(), std::string result = {});
  // Running becomes failed, or cancelled when a cancel was asked for.
  void fail(Clock::time_point now = Clock::now());

  bool running() const;
  Clock::time_point finishedAt() const;
  Snapshot snapshot(Clock::time_point now = Clock::now()) const;

 private:
  void raise(double figure);  // under mu_

  const std::string id_;
  const Kind kind_;
  const Clock::time_point started_;
  mutable std::mutex mu_;
  std::size_t stage_ = 0;
  double expected_ = 0;
  std::optional<double> best_;
  Clock::time_point lastProgress_;
  Clock::time_point finished_{};
  State state_ = State::Running;
  bool cancelRequested_ = false;
  bool stalled_ = false;
  Context* context_ = nullptr;
  std::string result_;
};

// Moves the context's task, if it has one, on to a stage.
void stage(const Context& ctx, std::string_view name, double expectedSeconds = 0);

// Reads FFmpeg's progress report ("key=value" lines from -progress) out of a
// tool's gathered output: each finished report line is taken out of the text
// and the time written is passed on to the task, or to `wrote` when given
// (a run that is one of several, whose end is not the stage's end).
class ProgressReport {
 public:
  explicit ProgressReport(Task& task, std::function<void(double)> wrote = {})
      : task_(task), wrote_(std::move(wrote)) {}
  void read(std::string& output);

 private:
  Task& task_;
  std::function<void(double)> wrote_;
  std::size_t scanned_ = 0;  // every full line before this offset is kept output
};

// True for a line of FFmpeg's progress report (without its line feed).
bool isReportLine(std::string_view line);

// Counts the bytes read through it against the declared length as the
// current stage's share; fails with "Cancelled." once the context has ended.
class CountingReader : public Reader {
 public:
  CountingReader(Reader& inner, const Context& ctx, std::uint64_t declared)
      : inner_(inner), ctx_(ctx), declared_(declared) {}
  Result<std::size_t> read(char* out, std::size_t size) override;

 private:
  Reader& inner_;
  const Context& ctx_;
  std::uint64_t declared_;
  std::uint64_t read_ = 0;
};

// Ends the task's work once it has reported no progress for `limit`.
class Watchdog {
 public:
  Watchdog(Task& task, Clock::duration limit);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The known tasks: every running one, and the finished ones for a while
// (`memory` after they ended, at most the `keep` newest).
class Registry {
 public:
  explicit Registry(Clock::duration memory = std::chrono::minutes(10), std::size_t keep = 256)
      : memory_(memory), keep_(keep) {}
  // A new running task; null while a running task has the same id.
  std::shared_ptr<Task> start(const std::string& id, Kind kind, Clock::time_point now = Clock::now());
  // The task of that id, or null for one never seen or forgotten.
  std::shared_ptr<Task> find(const std::string& id, Clock::time_point now = Clock::now());

 private:
  void forget(Clock::time_point now);  // under mu_

  const Clock::duration memory_;
  const std::size_t keep_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Task>> tasks_;
};

}  // namespace kovira::tasks
