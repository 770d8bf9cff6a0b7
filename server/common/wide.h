// Windows texts and errors: UTF-8 to and from UTF-16 (invalid sequences become
// U+FFFD), and system error codes as the errno values that callers test.
#pragma once

#include <string>
#include <string_view>

namespace kovira {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
std::string narrow(const wchar_t* zeroTerminated);
int errnoFromWindows(unsigned long code);

}  // namespace kovira
