#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "text/InstructionSet.h"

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
  // True once a byte has been fed that no continuation can make well-formed.
  bool HasFailed() const noexcept;

 private:
  std::uint64_t state_;
};

// True when `bytes` is well-formed UTF-8 as RFC 3629 defines it.
bool IsValidUtf8(std::string_view bytes) noexcept;

// What Utf8Validator says after `pieces` are fed one after another, checked with the kernel of
// `set`. Utf8Validator takes the fastest set the CPU has; the others stay reachable so that
// tests can hold each one to the same answers.
bool IsValidUtf8InPiecesWith(InstructionSet set, std::span<const std::string_view> pieces) noexcept;

}  // namespace dbrefresh
