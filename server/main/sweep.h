// The start-up sweep of what a crash or kill left in the data folder.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kovira {

// Removes, from the data folder `data`, what a service that ended abruptly
// left behind, each only when last changed before `startSeconds` (seconds
// since the epoch), so that nothing another run is still making is touched:
// multipart spill files ("multipart-*"), render and speech work folders
// ("render-*", "tts-*"), media folders without metadata.json, and unfinished
// exports ("exports/*.partial.mp4", "exports/*.part"). `removed` hears the
// path of each removal.
void sweepLeftovers(const std::string& data, std::int64_t startSeconds,
                    const std::function<void(const std::string&)>& removed);

}  // namespace kovira
