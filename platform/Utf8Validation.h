#pragma once
#include <cstdint>
#include <string_view>

namespace dbrefresh {

// Checks UTF-8 that arrives in pieces, as RFC 3629 defines it; a character may be split
// between two pieces. Checking a body piece by piece while it is received costs nothing extra
// and finds the bytes still in the cache.
class Utf8Validator {
 public:
  Utf8Validator() noexcept;
  void Feed(std::string_view bytes) noexcept;
  // True when everything fed so far is well-formed and ends between two characters.
  bool IsComplete() const noexcept;

 private:
  std::uint64_t state_;
};

// True when `bytes` is well-formed UTF-8 as RFC 3629 defines it.
bool IsValidUtf8(std::string_view bytes) noexcept;

}  // namespace dbrefresh
