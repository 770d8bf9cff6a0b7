// The media tools' fixed argument lists: FFmpeg's leading arguments and the
// input whitelists that stand before every file input of FFmpeg and FFprobe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kovira {

// "-protocol_whitelist" "file,pipe" "-format_whitelist" and the container list.
extern const char* const kProtocolWhitelist;
extern const char* const kFormatWhitelist;

// The full FFmpeg argument list for a caller's list: the fixed leading
// arguments, then the caller's arguments with the whitelists inserted before
// each "-i" that is followed by an absolute path.
std::vector<std::string> ffArguments(const std::vector<std::string>& callerArgs);

// True for the extensions of the picture kinds that import takes (".png",
// ".jpg", ".jpeg", ".webp", ".bmp"), given in lower case.
bool pictureExtension(std::string_view ext);

// Input options that make FFmpeg and FFprobe read a picture file as exactly
// that file ("-f image2 -pattern_type none"), so that a '%' in its folder
// names no numbered sequence; empty for other files. Pictures are known by
// their extension, in any letter case.
std::vector<std::string> exactPictureInput(const std::string& path);

// The failure text of a media tool run: "Media processing failed: <what> — <last 1800 bytes of output>".
std::string toolFailureText(const std::string& what, const std::string& output);

}  // namespace kovira
