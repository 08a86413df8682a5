#include "tests/support/SheetAnswers.h"

#include <cstdio>
#include <utility>

#include "tests/support/ToolFolder.h"

namespace dbrefresh::test {
namespace {

std::string JsonString(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

}  // namespace

SheetAnswer Csv(std::string body, std::string redirect_via) {
  SheetAnswer answer;
  answer.body = std::move(body);
  answer.redirect_via = std::move(redirect_via);
  return answer;
}

SheetAnswer Answer(std::string body, int status, std::string reason, std::string content_type) {
  SheetAnswer answer;
  answer.body = std::move(body);
  answer.status = status;
  answer.reason = std::move(reason);
  answer.content_type = std::move(content_type);
  return answer;
}

SheetAnswer RawAnswer(std::string bytes, std::string framing) {
  SheetAnswer answer;
  answer.raw = std::move(bytes);
  answer.framing = std::move(framing);
  return answer;
}

std::filesystem::path WriteSheetsFile(const std::filesystem::path& folder,
                                      const std::map<std::string, SheetAnswer>& answers) {
  std::string json = "{";
  for (const auto& [gid, answer] : answers) {
    // Only the opening brace is there before the first entry, so a size above 1 means an entry
    // precedes this one.
    if (json.size() > 1) json += ",";
    json += JsonString(gid) + ": {\"status\": " + std::to_string(answer.status) +
            ", \"reason\": " + JsonString(answer.reason) +
            ", \"content_type\": " + JsonString(answer.content_type) +
            ", \"framing\": " + JsonString(answer.framing) +
            ", \"gzip\": " + (answer.gzip ? "true" : "false");
    const std::filesystem::path body_file = folder / ("body-" + gid);
    // A non-empty raw answer wins over the body, and the key written below tells the reader which
    // of the two the file holds.
    WriteWholeFile(body_file, answer.raw.empty() ? answer.body : answer.raw);
    json += std::string(answer.raw.empty() ? ", \"body_file\": " : ", \"raw_file\": ") +
            JsonString(body_file.string());
    if (!answer.raw_on_kept_connection.empty()) {
      const std::filesystem::path kept_file = folder / ("kept-" + gid);
      WriteWholeFile(kept_file, answer.raw_on_kept_connection);
      json += ", \"kept_raw_file\": " + JsonString(kept_file.string());
    }
    // Zero is a size that can be claimed; only negative values leave the key out.
    if (answer.gzip_size >= 0) json += ", \"gzip_size\": " + std::to_string(answer.gzip_size);
    if (!answer.content_encoding.empty()) {
      json += ", \"headers\": {\"Content-Encoding\": " + JsonString(answer.content_encoding) + "}";
    }
    if (!answer.redirect_via.empty())
      json += ", \"redirect_via\": " + JsonString(answer.redirect_via);
    json += "}";
  }
  json += "}";
  const std::filesystem::path sheets_file = folder / "sheets.json";
  WriteWholeFile(sheets_file, json);
  return sheets_file;
}

}  // namespace dbrefresh::test
