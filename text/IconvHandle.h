#pragma once
// Ownership of an iconv conversion descriptor.
#include <iconv.h>

#include <memory>
#include <type_traits>

namespace dbrefresh {

struct TIconvCloser {
  void operator()(iconv_t converter) const noexcept { iconv_close(converter); }
};

// iconv_t is a pointer type in glibc, so unique_ptr can hold it directly.
using TIconvHandle = std::unique_ptr<std::remove_pointer_t<iconv_t>, TIconvCloser>;

// The converter from `from_code` to `to_code`, or an empty handle when the system has none.
inline TIconvHandle OpenIconv(const char* to_code, const char* from_code) {
  const iconv_t converter = iconv_open(to_code, from_code);
  return TIconvHandle(converter == reinterpret_cast<iconv_t>(-1) ? nullptr : converter);
}

}  // namespace dbrefresh
