#include "text/CodePage932Table.h"

#include <cerrno>
#include <numeric>
#include <string>

#include "base/Exception.h"
#include "text/IconvHandle.h"

namespace dbrefresh {
namespace {

struct TBestFitEntry {
  char32_t code_point;
  std::uint16_t bytes;  // a two-byte form lead byte first, as the published table writes it
};

constexpr TBestFitEntry kBestFit932[] = {
#include "text/BestFit932Table.inc"
};

constexpr char32_t kFirstNonAscii = 0x80;

[[noreturn]] void ThrowInvalidCodePage() { throw EEncodingError("コード ページが無効です"); }

constexpr bool IsSurrogate(char32_t code_point) {
  return code_point >= 0xD800 && code_point <= 0xDFFF;
}

TCodePage932Form PackForm(const unsigned char* bytes, std::size_t length) {
  return static_cast<TCodePage932Form>(length == 1 ? bytes[0] : bytes[0] | bytes[1] << 8);
}

TCodePage932Form PackBestFit(std::uint16_t lead_first) {
  if (lead_first <= 0xFF) return lead_first;
  return static_cast<TCodePage932Form>(lead_first >> 8 | (lead_first & 0xFF) << 8);
}

// Runs the converter over the whole input; a character that it rejects is skipped and so
// leaves nothing in the output.
std::string ConvertSkippingRejected(iconv_t converter, std::vector<char32_t>& input) {
  // No code page 932 form comes near four bytes per character; a converter that needs more
  // fails with E2BIG below.
  std::string output(input.size() * sizeof(char32_t), '\0');
  char* in = reinterpret_cast<char*>(input.data());
  std::size_t in_left = input.size() * sizeof(char32_t);
  char* out = output.data();
  std::size_t out_left = output.size();
  while (in_left > 0) {
    if (iconv(converter, &in, &in_left, &out, &out_left) != static_cast<std::size_t>(-1)) break;
    if (errno != EILSEQ) ThrowInvalidCodePage();
    in += sizeof(char32_t);
    in_left -= sizeof(char32_t);
  }
  output.resize(output.size() - out_left);
  return output;
}

// Conversions copy ASCII straight through, so the converter must leave it as it is. This also
// makes U+0000 the byte 0 that separates the characters in AddConverterForms.
void RequireAsciiUnchanged(iconv_t converter) {
  std::vector<char32_t> ascii(kFirstNonAscii);
  std::iota(ascii.begin(), ascii.end(), U'\0');
  const std::string bytes = ConvertSkippingRejected(converter, ascii);
  if (bytes.size() != ascii.size()) ThrowInvalidCodePage();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) != i) ThrowInvalidCodePage();
  }
}

// Every non-ASCII character in one conversion, each followed by U+0000. Neither byte of a form
// is 0, so each 0 in the output ends one character's form; a rejected character leaves an
// empty one and keeps the entry it had. A converter that breaks this fails the checks.
void AddConverterForms(iconv_t converter, std::vector<TCodePage932Form>& table) {
  std::vector<char32_t> input;
  input.reserve(2 * kCodePage932TableSize);
  for (char32_t code_point = kFirstNonAscii; code_point < kCodePage932TableSize; ++code_point) {
    if (IsSurrogate(code_point)) continue;
    input.push_back(code_point);
    input.push_back(U'\0');
  }
  const std::string output = ConvertSkippingRejected(converter, input);
  const auto* bytes = reinterpret_cast<const unsigned char*>(output.data());
  std::size_t position = 0;
  for (char32_t code_point = kFirstNonAscii; code_point < kCodePage932TableSize; ++code_point) {
    if (IsSurrogate(code_point)) continue;
    const std::size_t separator = output.find('\0', position);
    if (separator == std::string::npos || separator - position > 2) ThrowInvalidCodePage();
    if (separator > position) table[code_point] = PackForm(bytes + position, separator - position);
    position = separator + 1;
  }
  if (position != output.size()) ThrowInvalidCodePage();
}

}  // namespace

std::vector<TCodePage932Form> BuildCodePage932Table(const char* converter_name) {
  // WCHAR_T is glibc's own UCS-4 form, so the conversion is a single step and restarting it
  // after each of the ~54,000 rejected characters stays cheap (from UTF-8 every restart would
  // decode a whole buffer again: hundreds of times slower).
  const TIconvHandle converter = OpenIconv(converter_name, "WCHAR_T");
  if (!converter) ThrowInvalidCodePage();
  RequireAsciiUnchanged(converter.get());

  std::vector<TCodePage932Form> table(kCodePage932TableSize, '?');
  for (char32_t code_point = 0; code_point < kFirstNonAscii; ++code_point) {
    table[code_point] = static_cast<TCodePage932Form>(code_point);
  }
  // The converter's own forms, added next, take precedence over these.
  for (const TBestFitEntry& entry : kBestFit932) table[entry.code_point] = PackBestFit(entry.bytes);
  AddConverterForms(converter.get(), table);
  return table;
}

}  // namespace dbrefresh
