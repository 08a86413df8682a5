#include "platform/CodePages.h"

#include <iconv.h>

namespace dbrefresh {

bool SystemHasCodePage(const char* name) noexcept {
  const iconv_t converter = ::iconv_open(name, "UTF-8");
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(converter);
  return true;
}

}  // namespace dbrefresh
