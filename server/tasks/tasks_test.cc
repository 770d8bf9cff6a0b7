#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/context.h"
#include "tasks/tasks.h"

namespace kovira::tasks {
namespace {

using namespace std::chrono_literals;

TEST(TaskId, LettersDigitsDashAndUnderscoreUpTo64) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"a", true},
      {"Export-1_b", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {"a b", false},
      {"a/b", false},
      {"a.b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validId(c.id), c.valid) << c.id;
}

TEST(ProgressReport, TakesReportLinesOutAndPassesTheTimeOn) {
  Task task("t", Kind::Export, Clock::time_point{});
  task.enter("render", 10);
  ProgressReport report(task);
  std::string output =
      "frame=10\nfps=25.0\nstream_0_0_q=28.0\nbitrate=N/A\ntotal_size=48\nout_time_us=N/A\n"
      "out_time_ms=N/A\nout_time=N/A\ndup_frames=0\ndrop_frames=0\nspeed=N/A\nprogress=continue\n"
      "[mp4 @ 0x1] a real error line\nout_time_us=2500000\nprog";
  report.read(output);
  // What is left is the tool's own text, and the unfinished line that waits for its end.
  EXPECT_EQ(output, "[mp4 @ 0x1] a real error line\nprog");
  ASSERT_TRUE(task.snapshot().progress);
  EXPECT_DOUBLE_EQ(*task.snapshot().progress, 0.97 * 0.25);
  output += "ress=end\n";
  report.read(output);
  EXPECT_EQ(output, "[mp4 @ 0x1] a real error line\n");
  EXPECT_LT(*task.snapshot().progress, 0.97);  // the stage's end waits for the next stage
}

// A run that is one of several hands its written time on and leaves the
// stage's figure, its end included, to whoever adds the runs up.
TEST(ProgressReport, OneRunOfSeveralPassesItsTimeToItsOwnCount) {
  Task task("t", Kind::Export, Clock::time_point{});
  task.enter("render", 10);
  std::vector<double> written;
  ProgressReport report(task, [&written](double secs) { written.push_back(secs); });
  std::string output = "out_time_us=1500000\nprogress=continue\nout_time_us=3000000\nprogress=end\n";
  report.read(output);
  EXPECT_EQ(output, "");
  EXPECT_EQ(written, (std::vector<double>{1.5, 3}));
  EXPECT_FALSE(task.snapshot().progress);  // neither the time nor the end reached the task
}

TEST(ProgressReport, LinesThatOnlyLookLikeReports) {
  const struct {
    std::string_view line;
    bool report;
  } cases[] = {{"out_time_us=12", true},  {"stream_1_0_q=-1.0", true}, {"progress=end\r", true},
               {"stream_x_0_q=1", false}, {"Error: width=12", false},  {"frame 10", false},
               {"framerate=25", false}};
  for (const auto& c : cases) EXPECT_EQ(isReportLine(c.line), c.report) << c.line;
}

TEST(Task, FigureRisesOverTheStagesAndNeverFalls) {
  const Clock::time_point t0{};
  Task task("t", Kind::Import, t0);
  EXPECT_FALSE(task.snapshot(t0).progress);  // nothing known yet
  EXPECT_FALSE(task.snapshot(t0).remaining);
  EXPECT_EQ(task.snapshot(t0).stage, "upload");
  task.advance(0.5, t0 + 1s);
  EXPECT_DOUBLE_EQ(*task.snapshot(t0 + 1s).progress, 0.125);
  // The rate so far: an eighth in one second leaves seven seconds.
  EXPECT_DOUBLE_EQ(*task.snapshot(t0 + 1s).remaining, 7);
  task.advance(0.2, t0 + 2s);  // lower figures change nothing
  EXPECT_DOUBLE_EQ(*task.snapshot(t0 + 2s).progress, 0.125);
  task.enter("proxy", 4, t0 + 3s);  // probe skipped: its share counts as done
  EXPECT_DOUBLE_EQ(*task.snapshot().progress, 0.30);
  EXPECT_EQ(task.snapshot().stage, "proxy");
  task.enter("upload", 0, t0 + 3s);  // no way back
  EXPECT_EQ(task.snapshot().stage, "proxy");
  task.wrote(2, t0 + 4s);
  EXPECT_DOUBLE_EQ(*task.snapshot().progress, 0.30 + 0.65 * 0.5);
  task.wrote(100, t0 + 5s);  // more than announced stops short of the stage's end
  EXPECT_LT(*task.snapshot().progress, 0.95);
  EXPECT_TRUE(task.complete(t0 + 6s));
  const Snapshot done = task.snapshot(t0 + 60s);
  EXPECT_EQ(done.state, State::Done);
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_EQ(done.remaining, 0.0);
  EXPECT_DOUBLE_EQ(done.elapsed, 6);  // the clock stops at the end
  EXPECT_EQ(toJson(done), R"({"id":"t","kind":"import","state":"done","stage":"proxy","progress":1,)"
                          R"("elapsed":6,"remaining":0,"result":null})");
  Task render("r", Kind::Export, t0);
  render.complete(t0 + 1s, R"({"name":"a.mp4"})");
  EXPECT_NE(toJson(render.snapshot()).find(R"("result":{"name":"a.mp4"}})"), std::string::npos);
}

TEST(Task, CancelEndsTheBoundContextAndWinsOverALateSuccess) {
  Task task("t", Kind::Export);
  Context ctx;
  task.bind(&ctx);
  EXPECT_TRUE(task.cancel());
  EXPECT_TRUE(ctx.done());
  EXPECT_FALSE(task.complete());  // the caller undoes and answers as cancelled
  EXPECT_EQ(task.snapshot().state, State::Cancelled);
  EXPECT_FALSE(task.cancel());  // finished now
  EXPECT_EQ(toJson(task.snapshot()).find("\"remaining\":null") != std::string::npos, true);

  Task failed("f", Kind::Speech);
  failed.fail();
  EXPECT_FALSE(failed.cancel());
  EXPECT_EQ(failed.snapshot().state, State::Failed);
}

TEST(Watchdog, EndsTheWorkOnlyAfterTheLimitWithoutProgress) {
  Task task("t", Kind::Export);
  Context ctx;
  task.bind(&ctx);
  task.enter("render", 10);
  Clock::time_point lastReport;
  {
    Watchdog dog(task, 1s);
    // Reports that keep coming hold it off.
    for (int i = 1; i <= 8; ++i) {
      task.wrote(i * 0.1);
      lastReport = Clock::now();
      EXPECT_FALSE(ctx.waitFor(100ms));
    }
    EXPECT_FALSE(task.stalled());
    EXPECT_TRUE(ctx.waitFor(30s));  // then silence ends it
  }
  EXPECT_TRUE(task.stalled());
  EXPECT_GE(Clock::now() - lastReport, 1s);
  task.bind(nullptr);
}

TEST(StallText, SaysHowLongNothingMoved) {
  EXPECT_EQ(stallText(std::chrono::minutes(5)), "The render was stopped: FFmpeg reported no progress for 5 minutes.");
  EXPECT_EQ(stallText(2s), "The render was stopped: FFmpeg reported no progress for 2 seconds.");
}

TEST(Registry, RunningIdsAreTakenAndFinishedOnesAreForgotten) {
  const Clock::time_point t0{};
  Registry reg(10min, 3);
  auto a = reg.start("a", Kind::Export, t0);
  ASSERT_TRUE(a);
  EXPECT_FALSE(reg.start("a", Kind::Import, t0));  // still running
  EXPECT_EQ(reg.find("a", t0), a);
  EXPECT_FALSE(reg.find("never", t0));
  a->fail(t0);
  auto again = reg.start("a", Kind::Import, t0 + 1s);  // a finished id may be used again
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind(), Kind::Import);
  again->complete(t0 + 1s);

  // Ten minutes after its end a task is forgotten; a running one never.
  auto slow = reg.start("slow", Kind::Export, t0);
  EXPECT_TRUE(reg.find("a", t0 + 1s + 10min - 1s));
  EXPECT_FALSE(reg.find("a", t0 + 1s + 10min));
  EXPECT_TRUE(reg.find("slow", t0 + 10h));

  // Only the newest finished ones stay.
  for (int i = 0; i < 5; ++i) reg.start("n" + std::to_string(i), Kind::Speech, t0 + 10h)->complete(t0 + 10h + i * 1s);
  const Clock::time_point later = t0 + 10h + 5s;
  EXPECT_FALSE(reg.find("n0", later));
  EXPECT_FALSE(reg.find("n1", later));
  for (const char* kept : {"n2", "n3", "n4", "slow"}) EXPECT_TRUE(reg.find(kept, later)) << kept;
}

}  // namespace
}  // namespace kovira::tasks
