#pragma once
// The sheets the tool refreshes, in the order it refreshes them.
#include <array>
#include <string>
#include <string_view>

namespace dbrefresh {

struct SheetRow {
  std::string_view gid;        // the sheet's number within the document
  std::string_view file_name;  // the data file it replaces
};

inline constexpr std::array<SheetRow, 3> kSheetTable{{
    {"330495422", "NpcList.txt"},
    {"979599249", "MapDB.txt"},
    {"1788870893", "PortalList.txt"},
}};

// "https://" host "/spreadsheets/d/" id "/export?format=csv&id=" id "&gid=" gid
std::string ExportUrl(std::string_view service_host, std::string_view document_id,
                      std::string_view gid);

}  // namespace dbrefresh
