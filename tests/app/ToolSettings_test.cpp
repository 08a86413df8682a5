// The settings a run works with are the ones compiled into it, and nothing reads them but the
// entry point's code.
#include "app/ToolSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/BuildSettings.h"
#include "platform/ExecutablePath.h"
#include "text/Strings.h"

namespace dbrefresh {
namespace {

TEST(ToolSettings, AreTheOnesCompiledIn) {
  const SheetSettings settings = ToolSheetSettings();
  EXPECT_EQ(settings.client.ConnectionTimeout, std::chrono::milliseconds(60000));
  EXPECT_EQ(settings.client.ResponseTimeout, std::chrono::milliseconds(60000));
  // The test builds carry the test authority's certificate itself, not the name of its file.
  EXPECT_EQ(settings.client.TrustedAuthoritiesPem, build_settings::TrustedAuthoritiesPem());
  EXPECT_TRUE(settings.client.TrustedAuthoritiesPem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(settings.client.UserAgent, "dbrefresh/" DBREFRESH_PROJECT_VERSION);
  EXPECT_EQ(settings.data_folder(), ExecutableFolder() + "BrannocData/db/");
  EXPECT_EQ(settings.encoding(), ShiftJISEncoding());
  const std::string id(build_settings::DocumentId());
  EXPECT_EQ(ToolExportUrl("42"), "https://" + std::string(build_settings::ServiceHost()) +
                                     "/spreadsheets/d/" + id + "/export?format=csv&id=" + id +
                                     "&gid=42");
}

}  // namespace
}  // namespace dbrefresh
