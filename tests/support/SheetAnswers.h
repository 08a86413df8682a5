#pragma once
// How the stand-in service answers the export of each sheet: the sheets file it reads
// (see tests/standin/standin.py, --sheets).
#include <filesystem>
#include <map>
#include <string>

namespace dbrefresh::test {

struct SheetAnswer {
  std::string body;
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/csv; charset=utf-8";
  std::string redirect_via;        // host name the first request is bounced to
  std::string framing = "length";  // "length", "chunked", "close" (with TLS close_notify), "cut"
  bool gzip = false;               // sent gzip-compressed, marked Content-Encoding: gzip
  long long gzip_size = -1;        // with gzip: the size its trailer claims, when not -1
  std::string content_encoding;    // when not empty, sent as Content-Encoding, the body as it is
  std::string raw;  // when not empty, the whole answer as it goes out (the fields above unused
                    // but redirect_via, and framing "cut" for a bare close after it)
  // When not empty, the whole answer to a request that comes on a connection kept from an
  // earlier answer (then a bare close); a request on a new connection gets the answer above.
  std::string raw_on_kept_connection;
};

SheetAnswer Csv(std::string body, std::string redirect_via = "");
SheetAnswer Answer(std::string body, int status, std::string reason, std::string content_type);
SheetAnswer RawAnswer(std::string bytes, std::string framing = "close");

// Writes the sheets file for `answers` (keyed by gid) and the bodies it names into `folder`;
// returns the sheets file's path.
std::filesystem::path WriteSheetsFile(const std::filesystem::path& folder,
                                      const std::map<std::string, SheetAnswer>& answers);

}  // namespace dbrefresh::test
