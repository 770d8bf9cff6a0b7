// The graph wiring check finds the faults it exists for.
#include <gtest/gtest.h>

#include "render/export.h"

namespace kovira::render {
namespace {

// Each row pairs a list of filter statements and an input count with the verdict expected from
// checkLabels. The first two rows are sound graphs, one with video only and one with sound as
// well; the others break the wiring. Only success or failure is compared, not the error text, so a
// new row needs no message.
TEST(GraphCheck, FindsBrokenWiring) {
  using S = std::vector<std::string>;
  // `inputs` is a count, so a stream label must carry a smaller index: [0:v] needs at least 1 and
  // [1:a] at least 2. The third row repeats the first row's statements with 0 inputs and must fail
  // for that alone.
  struct Case {
    S statements;
    int inputs;
    bool ok;
  } cases[] = {
      {{"[0:v]format=rgba[base0]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]"}, 1, true},
      {{"[0:v]format=rgba[base0]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]", "[1:a]volume=1[a1]", "[a1]apad[outa]"}, 2, true},
      {{"[0:v]format=rgba[base0]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]"}, 0, false},       // no input 0
      {{"[0:v]format=rgba[base0]", "[base1]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]"}, 1, false},       // read, never made
      {{"[0:v]format=rgba[base0]", "[base0]null[x]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]"}, 1, false},  // read twice
      {{"[0:v]format=rgba[base0]", "[0:v]null[base0]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]"}, 1, false},  // made twice
      {{"[0:v]format=rgba[base0]", "[0:v]null[spare]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]"}, 1, false},  // never read
      {{"[0:v]format=rgba[base0]"}, 1, false},                                                    // no [outv]
      {{"[0:v]format=rgba[base0]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]", "[outv]null[x]"}, 1, false},
      {{"[0:v]format=rgba[base0]", "[base0]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]", "format=rgba[y]"}, 1, false},  // reads nothing
      {{"[x]null[y]", "[0:v]null[x]", "[y]scale=out_color_matrix=bt709:out_range=tv:flags=accurate_rnd+full_chroma_int,format=yuv420p[outv]"}, 1, false},  // read before it is made
  };
  for (const auto& c : cases) {
    std::string joined;
    // All rows share one assertion, so the joined statements in the failure output are what
    // identifies the row.
    for (const auto& s : c.statements) joined += s + ";";
    EXPECT_EQ(checkLabels(c.statements, c.inputs).has_value(), c.ok) << joined;
  }
}

}  // namespace
}  // namespace kovira::render
