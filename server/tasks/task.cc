// One task: its stages, its figure, its ending.
#include <algorithm>
#include <cmath>

#include "json/json.h"
#include "tasks/tasks.h"

namespace kovira::tasks {
namespace {

// A stage's own share never reaches its end from reports alone: the end
// comes when the next stage starts or the task completes.
constexpr double kReportCap = 0.995;
// Below this share no time left is guessed: the rate is not yet known.
constexpr double kEstimateFrom = 0.01;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Import: return "import";
    case Kind::Export: return "export";
    case Kind::Speech: return "speech";
    case Kind::Combine: return "combine";
  }
  // Reached only by a value outside the enumerators.
  return "export";
}

std::string_view stateName(State state) {
  switch (state) {
    case State::Running: return "running";
    case State::Done: return "done";
    case State::Failed: return "failed";
    case State::Cancelled: return "cancelled";
  }
  return "failed";
}

// Accepts 1 to 64 ASCII letters, digits, underscores and hyphens. The ranges are compared
// directly, so the locale has no influence.
bool validId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The stages stand in the order they run and each list's weights add up to 1, which Task relies on
// when it sums the weights before a stage. The lists are static, so the returned reference stays
// valid.
const std::vector<Stage>& stagesOf(Kind kind) {
  // Shares by where the time goes: encoding outweighs probing by far.
  static const std::vector<Stage> import{{"upload", 0.25}, {"probe", 0.05}, {"proxy", 0.65}, {"check", 0.05}};
  static const std::vector<Stage> render{{"render", 0.97}, {"check", 0.03}};
  static const std::vector<Stage> speech{{"speech", 0.4}, {"probe", 0.05}, {"proxy", 0.5}, {"check", 0.05}};
  static const std::vector<Stage> combine{{"join", 0.95}, {"check", 0.05}};
  switch (kind) {
    case Kind::Import: return import;
    case Kind::Export: return render;
    case Kind::Speech: return speech;
    case Kind::Combine: return combine;
  }
  return render;
}

std::string stallText(Clock::duration limit) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  // Whole minutes are named as minutes: 300 seconds read "5 minutes", 90 read "90 seconds".
  std::string span = secs % 60 == 0 ? std::to_string(secs / 60) + (secs == 60 ? " minute" : " minutes")
                                    : std::to_string(secs) + (secs == 1 ? " second" : " seconds");
  return "The render was stopped: FFmpeg reported no progress for " + span + ".";
}

std::string toJson(const Snapshot& s) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("id").string(s.id);
  w.key("kind").string(kindName(s.kind));
  w.key("state").string(stateName(s.state));
  w.key("stage").string(s.stage);
  w.key("progress");
  if (s.progress) w.number(*s.progress);
  else w.null();
  w.key("elapsed").number(s.elapsed);
  w.key("remaining");
  if (s.remaining) w.number(*s.remaining);
  else w.null();
  w.key("result");
  // The result is already JSON and is written in unquoted. If it is empty or the writer refuses
  // it, null takes its place, so the key has a value either way.
  if (s.result.empty() || !w.raw(s.result)) w.null();
  w.endObject();
  return out;
}

Task::Task(std::string id, Kind kind, Clock::time_point now)
    : id_(std::move(id)), kind_(kind), started_(now), lastProgress_(now) {}

// The caller must hold mu_. The figure never falls, and a first figure of 0 still counts as one,
// unlike no figure at all.
void Task::raise(double figure) {
  figure = std::clamp(figure, 0.0, 1.0);
  if (!best_ || figure > *best_) best_ = figure;
}

// Stages are entered forwards only: an earlier or unknown name changes nothing. Skipped stages
// count as done, so an import entering "proxy" stands at 0.25 + 0.05 = 0.30. Naming the current
// stage again just renews its expected length and progress time.
void Task::enter(std::string_view stage, double expectedSeconds, Clock::time_point now) {
  const auto& stages = stagesOf(kind_);
  std::lock_guard lock(mu_);
  if (state_ != State::Running) return;
  for (std::size_t i = stage_ + 1; i < stages.size(); ++i) {
    if (stages[i].name != stage) continue;
    double before = 0;
    for (std::size_t k = 0; k < i; ++k) before += stages[k].weight;
    stage_ = i;
    raise(before);
    break;
  }
  if (stages[stage_].name == stage) {
    // Zero stands for an unknown length; wrote() then reports no share.
    expected_ = std::isfinite(expectedSeconds) && expectedSeconds > 0 ? expectedSeconds : 0;
    lastProgress_ = now;
  }
}

// The fraction is of the current stage: an import halfway through "proxy" stands at 0.30 + 0.65 *
// 0.5 = 0.625.
void Task::advance(double fraction, Clock::time_point now) {
  if (!std::isfinite(fraction)) return;
  const auto& stages = stagesOf(kind_);
  std::lock_guard lock(mu_);
  if (state_ != State::Running) return;
  double before = 0;
  for (std::size_t k = 0; k < stage_; ++k) before += stages[k].weight;
  const double figure = before + stages[stage_].weight * std::clamp(fraction, 0.0, kReportCap);
  // This must be tested before raise() changes best_. A repeated or lower figure does not count as
  // progress, so a run that keeps reporting the same point can still be found stalled.
  if (!best_ || figure > *best_) lastProgress_ = now;
  raise(figure);
}

void Task::wrote(double secs, Clock::time_point now) {
  double expected;
  {
    std::lock_guard lock(mu_);
    expected = expected_;
    // Written time without a known length still shows the work moving.
    if (expected <= 0) lastProgress_ = now;
  }
  // advance() takes mu_ itself, so it is called after the lock above is released. With 20 seconds
  // expected, 5 written give 0.25.
  if (expected > 0) advance(secs / expected, now);
}

Clock::time_point Task::lastProgress() const {
  std::lock_guard lock(mu_);
  return lastProgress_;
}

void Task::bind(Context* context) {
  std::lock_guard lock(mu_);
  context_ = context;
  // A cancel that came before there was a context is passed on now; otherwise the work would start
  // and run on.
  if (context_ && cancelRequested_) context_->cancel();
}

// This only asks for the end. The task stays Running until complete() or fail() records how it
// ended.
bool Task::cancel() {
  std::lock_guard lock(mu_);
  if (state_ != State::Running) return false;
  cancelRequested_ = true;
  if (context_) context_->cancel();
  return true;
}

bool Task::cancelRequested() const {
  std::lock_guard lock(mu_);
  return cancelRequested_;
}

// cancelRequested_ is left alone, so although the context is cancelled as well, fail() records
// Failed rather than Cancelled.
void Task::stall() {
  std::lock_guard lock(mu_);
  if (state_ != State::Running) return;
  stalled_ = true;
  if (context_) context_->cancel();
}

bool Task::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

// The first ending stands: a repeated call on a done task returns true and ignores the new result.
// A cancel requested before completion wins, and the result is dropped.
bool Task::complete(Clock::time_point now, std::string result) {
  std::lock_guard lock(mu_);
  if (state_ != State::Running) return state_ == State::Done;
  finished_ = now;
  if (cancelRequested_) {
    state_ = State::Cancelled;
    return false;
  }
  state_ = State::Done;
  best_ = 1.0;
  result_ = std::move(result);
  return true;
}

void Task::fail(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (state_ != State::Running) return;
  finished_ = now;
  state_ = cancelRequested_ ? State::Cancelled : State::Failed;
}

bool Task::running() const {
  std::lock_guard lock(mu_);
  return state_ == State::Running;
}

// Meaningful only once the task has ended, which is why Registry::forget asks running() first.
Clock::time_point Task::finishedAt() const {
  std::lock_guard lock(mu_);
  return finished_;
}

Snapshot Task::snapshot(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  Snapshot s;
  s.id = id_;
  s.kind = kind_;
  s.state = state_;
  s.stage = std::string(stagesOf(kind_)[stage_].name);
  s.progress = best_;
  s.result = result_;
  // After the end the elapsed time stands still.
  const Clock::time_point end = state_ == State::Running ? now : finished_;
  s.elapsed = std::max(0.0, seconds(end - started_));
  if (state_ == State::Done) {
    s.remaining = 0.0;
  } else if (state_ == State::Running && best_ && *best_ >= kEstimateFrom) {
    // The rate so far, carried over what is left.
    s.remaining = s.elapsed * (1 - *best_) / *best_;
  }
  return s;
}

// Does nothing for a context without a task, so shared code can name its stages either way.
void stage(const Context& ctx, std::string_view name, double expectedSeconds) {
  if (Task* task = ctx.task()) task->enter(name, expectedSeconds);
}

}  // namespace kovira::tasks
