/*
 * Converts between UTF-16 and UTF-8 or another code page with two system calls: the first
 * measures, the second fills a string of that size. Lengths are passed explicitly, so embedded
 * nulls survive and no terminator is counted. Text too long for the calls' int lengths throws
 * std::bad_alloc.
 */
#include "platform/windows/WideText.h"

#include "platform/windows/Win32.h"

#include <limits>
#include <new>

namespace dbrefresh {

std::wstring WideFromUtf8(std::string_view text) {
  // The system call fails on a length of 0, so empty text is answered before it.
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::bad_alloc();
  }
  const int size = static_cast<int>(text.size());
  // The count fits an int, since UTF-8 never yields more UTF-16 units than it has bytes: a
  // four-byte character becomes two units.
  const int wide_size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
  return wide;
}

std::string Utf8FromWide(std::wstring_view text) { return NarrowFromWide(text, CP_UTF8); }

std::string NarrowFromWide(std::wstring_view text, unsigned code_page) {
  if (text.empty()) return {};
  // At most four bytes for each UTF-16 unit, in any code page.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4)) {
    throw std::bad_alloc();
  }
  const int size = static_cast<int>(text.size());
  const int narrow_size =
      ::WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (narrow_size <= 0) return {};
  std::string narrow(static_cast<std::size_t>(narrow_size), '\0');
  ::WideCharToMultiByte(code_page, 0, text.data(), size, narrow.data(), narrow_size, nullptr,
                        nullptr);
  return narrow;
}

}  // namespace dbrefresh
