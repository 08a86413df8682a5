#include "app/ToolSettings.h"

#include "app/BuildSettings.h"
#include "app/SheetTable.h"
#include "platform/ExecutablePath.h"
#include "platform/HttpClientSettings.h"
#include "text/Strings.h"

namespace dbrefresh {

SheetSettings ToolSheetSettings() {
  SheetSettings settings;
  settings.client = THTTPClientSettings::Defaults();
  settings.client.TrustedAuthoritiesPem = std::string(build_settings::TrustedAuthoritiesPem());
  settings.client.UserAgent = "dbrefresh/" + std::string(build_settings::Version());
  // Each sheet has a client of its own (its own cookies); the connections they may share.
  settings.client.ConnectionPool = MakeHttpConnectionPool(settings.client.UserAgent);
  settings.data_folder = [] { return ExecutableFolder() + std::string(kDataFolder); };
  settings.encoding = [] { return ShiftJISEncoding(); };
  return settings;
}

std::string ToolExportUrl(std::string_view gid) {
  return ExportUrl(build_settings::ServiceHost(), build_settings::DocumentId(), gid);
}

}  // namespace dbrefresh
