// Reading FFprobe's JSON answer ("-show_streams -show_format -of json") into a
// fresh Media record: type, size, codecs and duration of its streams.
#pragma once

#include <string_view>

#include "common/result.h"
#include "media/media.h"

namespace kovira {

// The record that the answer describes: the last video stream gives the frame
// size, video codec and type "video"; an audio stream gives the audio codec and
// type "audio" when no video came first; the duration is the format's, else
// the first stream's that reads as a number other than 0. A text that is not
// exactly one JSON value of that shape is an error.
Result<Media> mediaFromProbe(std::string_view output);

}  // namespace kovira
