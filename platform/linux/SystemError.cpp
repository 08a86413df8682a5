#include "platform/SystemError.h"

#include <locale.h>

#include <cstring>

namespace dbrefresh {
namespace {

// The user's language for the system's messages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), with
// UTF-8 as the character set the texts come in, whatever the user's own. Only the messages
// are taken from the user's locale: nothing else the tool does depends on it. Made once;
// (locale_t)0 when even that cannot be made, which leaves the texts in English.
locale_t MessagesLocale() noexcept {
  static const locale_t locale = [] {
    locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (utf8 == static_cast<locale_t>(0)) return utf8;
    locale_t messages = ::newlocale(LC_MESSAGES_MASK, "", utf8);
    if (messages != static_cast<locale_t>(0)) return messages;
    // The user's locale is not installed: the messages of the C locale, in UTF-8.
    return utf8;
  }();
  return locale;
}

}  // namespace

std::string SystemErrorText(int error_number) {
  const locale_t locale = MessagesLocale();
  std::string result;
  if (locale != static_cast<locale_t>(0)) {
    const char* text = ::strerror_l(error_number, locale);
    result = text != nullptr ? text : "";
  } else {
    char buffer[256] = {};
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* text = strerror_r(error_number, buffer, sizeof buffer);
    result = text != nullptr ? text : "";
  }
  while (!result.empty() &&
         (static_cast<unsigned char>(result.back()) <= 0x20 || result.back() == '.')) {
    result.pop_back();
  }
  return result;
}

}  // namespace dbrefresh
