#pragma once
#include <string>
#include <string_view>

namespace dbrefresh {

// Inflates a gzip stream (zlib, window bits 31). Throws EZDecompressionError with zlib's
// message when the stream is not valid gzip.
std::string InflateGzip(std::string_view compressed);

}  // namespace dbrefresh
