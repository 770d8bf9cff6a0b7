// FFmpeg's progress report, the upload count and the stall watchdog.
#include <algorithm>
#include <charconv>

#include "tasks/tasks.h"

namespace kovira::tasks {
namespace {

// Refusing the empty string matters to isReportLine, where a key such as stream__0_q would
// otherwise pass.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool isReportLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  const std::string_view key = line.substr(0, eq);
  static constexpr std::string_view kKeys[] = {
      "frame",   "fps",      "bitrate",   "total_size", "out_time_us", "out_time_ms",
      "out_time", "dup_frames", "drop_frames", "speed",   "progress"};
  for (std::string_view k : kKeys)
    if (key == k) return true;
  // stream_<file>_<stream>_q and the like, one per encoded stream.
  if (key.substr(0, 7) != "stream_") return false;
  // For stream_0_1_q the rest is 0_1_q, with a = 1 and b = 3, so "0" and "1" are checked as
  // numbers. Whatever follows the second underscore is accepted.
  const std::string_view rest = key.substr(7);
  const auto a = rest.find('_');
  if (a == std::string_view::npos || !digits(rest.substr(0, a))) return false;
  const auto b = rest.find('_', a + 1);
  return b != std::string_view::npos && digits(rest.substr(a + 1, b - a - 1));
}

// Takes the report lines out of output and leaves the other lines in place. scanned_ is the offset
// of the first line not yet judged; an unfinished last line waits there for the next call, so text
// before scanned_ must not be removed between calls.
void ProgressReport::read(std::string& output) {
  for (;;) {
    const auto end = output.find('\n', scanned_);
    if (end == std::string::npos) return;
    const std::string_view line(output.data() + scanned_, end - scanned_);
    if (!isReportLine(line)) {
      scanned_ = end + 1;
      continue;
    }
    constexpr std::string_view kTime = "out_time_us=";
    if (line.substr(0, kTime.size()) == kTime) {
      long long micros = 0;
      const char* first = line.data() + kTime.size();
      const char* last = line.data() + line.size();
      // A value that is not a number, such as FFmpeg's N/A, or a negative one is skipped without a
      // report, but its line is still removed. 1500000 gives 1.5 seconds.
      if (auto [p, ec] = std::from_chars(first, last, micros); ec == std::errc() && micros >= 0) {
        const double secs = static_cast<double>(micros) / 1e6;
        // With wrote_ set, the seconds go there instead of to the task, and progress=end is
        // ignored, since the end of one run need not be the end of the stage.
        if (wrote_) wrote_(secs);
        else task_.wrote(secs);
      }
    } else if (!wrote_ && (line == "progress=end" || line == "progress=end\r")) {
      task_.advance(1);
    }
    // scanned_ stays put because the next line moves into this place. The view in line is invalid
    // from here on.
    output.erase(scanned_, end + 1 - scanned_);
  }
}

Result<std::size_t> CountingReader::read(char* out, std::size_t size) {
  if (ctx_.done()) return failure(std::string(kCancelledText));
  auto n = inner_.read(out, size);
  if (n && *n > 0) {
    read_ += *n;
    // Without a declared size there is no share to report. A count beyond the declared size is
    // harmless, as advance clamps it.
    if (Task* task = ctx_.task(); task && declared_ > 0)
      task->advance(static_cast<double>(read_) / static_cast<double>(declared_));
  }
  return n;
}

// The task is held by reference and must outlive the watchdog. A limit of 5 seconds is checked
// every half second, one of 5 minutes every second.
Watchdog::Watchdog(Task& task, Clock::duration limit) {
  // Looked at often enough that the stall ends within a tenth of the limit, and at least once a second.
  const Clock::duration step = std::min<Clock::duration>(limit / 10, std::chrono::seconds(1));
  thread_ = std::thread([this, &task, limit, step] {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, step, [&] { return stop_; })) {
      if (Clock::now() - task.lastProgress() >= limit) {
        task.stall();
        return;
      }
    }
  });
}

Watchdog::~Watchdog() {
  {
    // Setting stop_ under the lock keeps the thread from missing the wake-up between testing stop_
    // and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// Returns null while a task of this id is still running. A finished one is replaced, and whoever
// still holds its pointer keeps the old task.
std::shared_ptr<Task> Registry::start(const std::string& id, Kind kind, Clock::time_point now) {
  std::lock_guard lock(mu_);
  forget(now);
  auto& slot = tasks_[id];
  if (slot && slot->running()) return nullptr;
  slot = std::make_shared<Task>(id, kind, now);
  return slot;
}

std::shared_ptr<Task> Registry::find(const std::string& id, Clock::time_point now) {
  std::lock_guard lock(mu_);
  forget(now);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

// The caller must hold mu_. Running tasks are never dropped; finished ones go once they are
// memory_ old, and then the oldest go until keep_ remain.
void Registry::forget(Clock::time_point now) {
  std::vector<std::pair<Clock::time_point, std::string>> finished;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->second->running()) {
      ++it;
      continue;
    }
    const Clock::time_point at = it->second->finishedAt();
    if (now - at >= memory_) {
      it = tasks_.erase(it);
      continue;
    }
    finished.emplace_back(at, it->first);
    ++it;
  }
  if (finished.size() <= keep_) return;
  std::sort(finished.begin(), finished.end());
  // With five finished tasks and keep_ at 3, indexes 0 and 1 are erased, the two that ended first.
  for (std::size_t i = 0; i + keep_ < finished.size(); ++i) tasks_.erase(finished[i].second);
}

}  // namespace kovira::tasks
