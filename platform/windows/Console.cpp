// Windows: on a console the line goes out as UTF-16 (WriteConsoleW), so that it shows whatever
// the console's code page; written to a file or a pipe it is converted to the ANSI code page
// (GetACP; standard error: the OEM code page, GetOEMCP) with WideCharToMultiByte, no flags and
// no default character of its own, and written with WriteFile, byte for byte: no text mode
// turns its line ends into others.
#include "platform/Console.h"

#include <algorithm>
#include <string>

#include "base/Exception.h"
#include "platform/SystemError.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {
namespace {

// Each call writes at most this much, far below what a DWORD can count.
constexpr DWORD kMostAtOnce = DWORD{1} << 20;

[[noreturn]] void RaiseInOutError(DWORD error_number) {
  std::string text = SystemErrorText(static_cast<int>(error_number));
  if (text.empty()) text = "I/O エラー " + std::to_string(error_number);
  throw EInOutError(text);
}

HANDLE StandardHandle(DWORD which) {
  const HANDLE handle = ::GetStdHandle(which);
  if (handle == INVALID_HANDLE_VALUE) RaiseInOutError(::GetLastError());
  if (handle == nullptr) RaiseInOutError(ERROR_INVALID_HANDLE);  // started without one
  return handle;
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != FALSE;
}

// 0, or the error of the call that failed.
DWORD WriteToConsole(HANDLE handle, std::wstring_view text) {
  while (!text.empty()) {
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(text.size(), kMostAtOnce));
    DWORD written = 0;
    if (!::WriteConsoleW(handle, text.data(), count, &written, nullptr)) return ::GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    text.remove_prefix(written);
  }
  return 0;
}

std::string InCodePage(UINT code_page, std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int narrow_size =
      ::WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (narrow_size <= 0) RaiseInOutError(::GetLastError());
  std::string narrow(static_cast<std::size_t>(narrow_size), '\0');
  ::WideCharToMultiByte(code_page, 0, text.data(), size, narrow.data(), narrow_size, nullptr,
                        nullptr);
  return narrow;
}

// 0, or the error of the call that failed.
DWORD WriteToFile(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD count = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), kMostAtOnce));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), count, &written, nullptr)) return ::GetLastError();
    if (written == 0) return ERROR_WRITE_FAULT;
    bytes.remove_prefix(written);
  }
  return 0;
}

// `text` on the standard handle `which`, in the code page that `code_page` gives where it is
// not a console. 0, or the error of the write that failed.
DWORD WriteStandard(DWORD which, std::string_view text, UINT (*code_page)()) {
  const HANDLE handle = StandardHandle(which);
  const std::wstring wide = WideFromUtf8(text);
  if (IsConsole(handle)) return WriteToConsole(handle, wide);
  return WriteToFile(handle, InCodePage(code_page(), wide));
}

UINT AnsiCodePage() { return ::GetACP(); }
UINT OemCodePage() { return ::GetOEMCP(); }

}  // namespace

void WriteStandardOutput(std::string_view text) {
  if (const DWORD error = WriteStandard(STD_OUTPUT_HANDLE, text, AnsiCodePage); error != 0) {
    RaiseInOutError(error);
  }
}

void WaitForLineFeed() {
  // A line feed ends the wait; so does 1A, the end-of-input mark a user can type.
  constexpr std::string_view kWaitEnders("\n\x1a", 2);
  const HANDLE input = StandardHandle(STD_INPUT_HANDLE);
  char buffer[512];
  for (;;) {
    DWORD received = 0;
    if (!::ReadFile(input, buffer, sizeof buffer, &received, nullptr)) {
      const DWORD error = ::GetLastError();
      // The writer of a pipe has gone: the end of the input.
      if (error == ERROR_BROKEN_PIPE) return;
      RaiseInOutError(error);
    }
    // Zero bytes: the end of a file, or under Wine the end of a pipe too.
    if (received == 0) return;
    if (std::string_view(buffer, received).find_first_of(kWaitEnders) != std::string_view::npos) {
      return;
    }
  }
}

void WriteStandardError(std::string_view text) noexcept {
  try {
    WriteStandard(STD_ERROR_HANDLE, text, OemCodePage);
  } catch (...) {
    // Nothing is left to tell the user with.
  }
}

}  // namespace dbrefresh
