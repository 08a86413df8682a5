#pragma once
#include "text/Encoding.h"

namespace dbrefresh {

// The process's one code page 932 (Shift_JIS) encoding, created on first use and freed at
// shut-down; never null. Throws EEncodingError when the system lacks the converter; the next
// call then tries again.
const TEncoding* ShiftJISEncoding();

}  // namespace dbrefresh
