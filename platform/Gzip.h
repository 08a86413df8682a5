#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace dbrefresh {

// Inflates a gzip stream (zlib, window bits 31). Throws EZDecompressionError with zlib's
// message when the stream is not valid gzip.
// Concatenated members are inflated in turn and their data joined. Anything after a member
// that is not another complete member fails, as does an empty or cut-off stream (with the
// message "unexpected end of file").
// Memory follows the output as it is made; `headroom` spare bytes are left behind it.
std::string InflateGzip(std::string_view compressed, std::size_t headroom = 0);

}  // namespace dbrefresh
