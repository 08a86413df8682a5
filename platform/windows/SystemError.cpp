// Windows: the system's message table through FormatMessageW, in the user's default language.
#include "platform/SystemError.h"

#include <memory>
#include <string_view>

#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {
namespace {

struct LocalFreeDeleter {
  void operator()(wchar_t* text) const noexcept { ::LocalFree(text); }
};

}  // namespace

std::string SystemErrorText(int error_number) {
  wchar_t* buffer = nullptr;
  // Inserts are ignored: a text with %1 in it comes out as it stands rather than reading
  // arguments that were never given.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error_number), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
      nullptr);
  const std::unique_ptr<wchar_t, LocalFreeDeleter> owned(buffer);
  if (length == 0 || buffer == nullptr) return {};
  std::string text = Utf8FromWide(std::wstring_view(buffer, length));
  // Blanks, line breaks and "." go; a Japanese text keeps its ideographic full stop.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 0x20 || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

}  // namespace dbrefresh
