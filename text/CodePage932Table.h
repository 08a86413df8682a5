#pragma once
// The code page 932 form of every character of the Basic Multilingual Plane, as glibc's
// converter gives it; Windows' best-fit form or '?' for the characters that it rejects.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace dbrefresh {

// One character's bytes, packed so that a conversion can store them without branching: the
// first byte in the low eight bits, the second byte of a two-byte form in the high eight bits.
// A second byte is never 0, so a single-byte form has an empty high half.
using TCodePage932Form = std::uint16_t;

constexpr std::size_t CodePage932FormLength(TCodePage932Form form) noexcept {
  return form > 0xFF ? 2 : 1;
}

// Number of entries: one per code point from U+0000 to U+FFFF (surrogates hold '?').
inline constexpr std::size_t kCodePage932TableSize = 0x10000;

// The table for glibc's "CP932" converter, made by BuildCodePage932Table and checked in
// (text/CodePage932Forms.cpp).
extern const TCodePage932Form kCodePage932Forms[kCodePage932TableSize];
// The name of the code page whose forms the table holds; the only one the tool converts into.
inline constexpr std::string_view kCodePage932TableName = "CP932";

// Builds the table with the named iconv converter. Throws EEncodingError "コード ページが無効です"
// when the system can't open the converter, or when it doesn't behave as code page 932
// (ASCII changed, a form longer than two bytes).
std::vector<TCodePage932Form> BuildCodePage932Table(const char* converter_name);

}  // namespace dbrefresh
