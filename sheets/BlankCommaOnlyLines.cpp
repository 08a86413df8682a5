#include "sheets/BlankCommaOnlyLines.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/Exception.h"

namespace dbrefresh {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const noexcept { pcre2_code_free(code); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* context) const noexcept {
    pcre2_compile_context_free(context);
  }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;
using CompileContextPtr = std::unique_ptr<pcre2_compile_context, CompileContextDeleter>;
using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// A line of commas only. Multi-line mode makes ^ and $ hold at every line break; the ANY
// convention makes LF, VT, FF, CR, CR LF, NEL, U+2028 and U+2029 the breaks, whatever PCRE2
// was built with.
constexpr char kCommaOnlyLinePattern[] = "^,+$";

std::string EngineErrorText(int error_code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(error_code, buffer.data(), buffer.size());
  return length < 0 ? std::string() : std::string(reinterpret_cast<const char*>(buffer.data()),
                                                   static_cast<std::size_t>(length));
}

class CommaOnlyLineExpression {
 public:
  CommaOnlyLineExpression() {
    CompileContextPtr context(pcre2_compile_context_create(nullptr));
    if (!context) throw std::bad_alloc();
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_ANY);

    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCommaOnlyLinePattern),
                              PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_MULTILINE, &error_code,
                              &error_offset, context.get()));
    if (!code_) {
      const std::string offset = std::to_string(error_offset);
      throw ERegularExpressionError("オフセット " + offset + " で正規表現にエラーがあります: " +
                                    EngineErrorText(error_code));
    }
    // Without JIT support (or memory for it) the interpreter gives the same matches, slower.
    jit_compiled_ = pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE) == 0;
  }

  const pcre2_code* Code() const noexcept { return code_.get(); }
  bool JitCompiled() const noexcept { return jit_compiled_; }

 private:
  CodePtr code_;
  bool jit_compiled_ = false;
};

// Compiled once per process; PCRE2 allows one compiled pattern to be matched from many
// threads, each with its own match data.
const CommaOnlyLineExpression& Expression() {
  static const CommaOnlyLineExpression expression;
  return expression;
}

}  // namespace

bool CommaOnlyLineMatchingUsesJit() { return Expression().JitCompiled(); }

// One pass: each match is searched in the text as it was given, and the stretch before it is
// moved down over the commas removed so far. Moves only write below the start of the current
// match, while the engine reads from the end of the previous match on (and at most the one
// character before it to decide "^"), so it always sees the original bytes.
std::string BlankCommaOnlyLines(std::string text) {
  const CommaOnlyLineExpression& expression = Expression();
  MatchDataPtr match_data(pcre2_match_data_create_from_pattern(expression.Code(), nullptr));
  if (!match_data) throw std::bad_alloc();

  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const PCRE2_SIZE length = text.size();
  const PCRE2_SIZE* const match_offsets = pcre2_get_ovector_pointer(match_data.get());
  PCRE2_SIZE search_start = 0;
  PCRE2_SIZE kept_start = 0;  // first byte not yet moved into place
  PCRE2_SIZE write = 0;       // end of the result built so far

  while (search_start < length) {
    // The text was checked to be valid UTF-8 when it was decoded. An engine error (match or
    // depth limit, memory) ends the step like a failed search: the rest stays as it is.
    const int result = pcre2_match(expression.Code(), subject, length, search_start,
                                   PCRE2_NO_UTF_CHECK, match_data.get(), nullptr);
    if (result < 0) break;
    const PCRE2_SIZE match_start = match_offsets[0];
    const PCRE2_SIZE match_end = match_offsets[1];
    if (write != kept_start) {
      std::memmove(text.data() + write, text.data() + kept_start, match_start - kept_start);
    }
    write += match_start - kept_start;
    kept_start = match_end;
    search_start = match_end;
  }

  if (write != kept_start) {
    std::memmove(text.data() + write, text.data() + kept_start, length - kept_start);
  }
  text.resize(write + (length - kept_start));
  return text;
}

}  // namespace dbrefresh
