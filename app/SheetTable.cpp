/*
 * Joins the parts into a CSV export address by plain appending: nothing is escaped, and the
 * document id goes in twice.
 */
#include "app/SheetTable.h"

namespace dbrefresh {

std::string ExportUrl(std::string_view service_host, std::string_view document_id,
                      std::string_view gid) {
  std::string url = "https://";
  url.append(service_host)
      .append("/spreadsheets/d/")
      .append(document_id)
      .append("/export?format=csv&id=")
      .append(document_id)
      .append("&gid=")
      .append(gid);
  return url;
}

}  // namespace dbrefresh
