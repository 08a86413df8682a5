#pragma once
// The sheets that the tests of the built tool serve, and what the tool makes of them.
#include <string>

#include "app/SheetTable.h"

namespace dbrefresh::test {

inline const std::string kDocumentId = DBREFRESH_TEST_DOCUMENT_ID;
// The tool's own table, so that the tests follow a change of its sheets.
inline const std::string kNpcGid{kSheetTable[0].gid};
inline const std::string kMapGid{kSheetTable[1].gid};
inline const std::string kPortalGid{kSheetTable[2].gid};

inline std::string ExportTarget(const std::string& gid) {
  return "/spreadsheets/d/" + kDocumentId + "/export?format=csv&id=" + kDocumentId + "&gid=" + gid;
}

inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Japanese rows, a quoted cell holding comma-only lines, a comma-only last record.
inline const std::string kNpcSheet =
    "名前,説明\r\n,,,\r\nスライム,\"弱い\r\n,,\r\nまもの\"\r\n,\r\n";
inline const std::string kNpcFile = FromHex(
    "96bc914f2c90e096be0d0a0d0a83588389834383802c228ee382a20d0a0d0a82dc82e082cc220d0a0d0a0d0a");
// VT, FF, CR and LF breaks, and a comma-only line with no break after it.
inline const std::string kMapSheet = ",,\x0bＡ,Ｂ\x0c,,\rｶﾀｶﾅ\n,,,";
inline const std::string kMapFile = FromHex("0b82602c82610c0db6c0b6c50a0d0a");

}  // namespace dbrefresh::test
