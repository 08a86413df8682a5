#pragma once
#include <string>

namespace dbrefresh::test {

// `data` as one gzip member made by zlib's own compressor at `level` (zlib's levels; -1 is its
// default).
std::string GzipMember(const std::string& data, int level = -1);

}  // namespace dbrefresh::test
