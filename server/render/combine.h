// Narration combine: joins narration clips, each padded with a short silence,
// into one MP3 file in the exports folder.
#pragma once

#include <cstddef>
#include <string>

namespace kovira {

// The filter graph for `clips` inputs with `gap` seconds of silence after
// every clip but the last: each input brought to 48000 Hz stereo and padded,
// then all joined into the stream labelled out.
std::string narrationGraph(std::size_t clips, double gap);

}  // namespace kovira
