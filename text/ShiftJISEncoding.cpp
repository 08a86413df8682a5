#include <memory>

#include "text/CodePage932Encoding.h"
#include "text/SharedEncodingSlot.h"
#include "text/Strings.h"

namespace dbrefresh {
namespace {

std::unique_ptr<TEncoding> CreateShiftJISEncoding() {
  return std::make_unique<TCodePage932Encoding>("CP932");
}

// Constant-initialised, so start-up creates nothing; its destructor frees the encoding at
// shut-down if one was made.
constinit TSharedEncodingSlot shared_shift_jis{&CreateShiftJISEncoding};

}  // namespace

const TEncoding* ShiftJISEncoding() { return shared_shift_jis.Get(); }

}  // namespace dbrefresh
