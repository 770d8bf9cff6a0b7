/*
 * Converts between UTF-8 and UTF-16 and maps Windows error codes to errno values. Each conversion
 * calls the system twice, first for the length and then for the text, and returns an empty string
 * when the input is empty or the length call fails.
 */
#include <windows.h>

#include <cerrno>

#include "common/wide.h"

namespace kovira {

std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  // With an explicit length no terminator is counted, so n is the exact size: the three bytes of
  // U+20AC give 1.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A wstring_view built from a null pointer would be undefined behaviour.
std::string narrow(const wchar_t* text) { return text ? narrow(std::wstring_view(text)) : std::string(); }

int errnoFromWindows(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    default:
      // Unlisted codes, even 0, still come back as an error number.
      return EIO;
  }
}

}  // namespace kovira
