#pragma once
#include <string_view>

namespace dbrefresh {

// True when `bytes` is well-formed UTF-8 as RFC 3629 defines it.
bool IsValidUtf8(std::string_view bytes) noexcept;

}  // namespace dbrefresh
