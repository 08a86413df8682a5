#pragma once
// The failure of received bytes that are not UTF-8, the one encoding the tool reads.

namespace dbrefresh {

// Raises the failure of a text that is not valid UTF-8 (EEncodingError).
[[noreturn]] void ThrowInvalidUtf8();

}  // namespace dbrefresh
