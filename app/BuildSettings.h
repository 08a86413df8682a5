#pragma once
// Settings compiled into each build of the tool (see the DBREFRESH_* CMake variables).
// Each executable links exactly one generated definition of these; only the entry point's
// code reads them, and hands what they say down to the steps.
#include <string_view>

namespace dbrefresh::build_settings {

// Host of the spreadsheet service, possibly with ":port".
std::string_view ServiceHost() noexcept;
// The 44-character document identifier.
std::string_view DocumentId() noexcept;
// The PEM text of the trusted certificate authorities, read from DBREFRESH_CA_BUNDLE when the
// build was configured; empty means the system trust store.
std::string_view TrustedAuthoritiesPem() noexcept;
// The version the tool was built as: the project's VERSION ("1.1.0").
std::string_view Version() noexcept;

}  // namespace dbrefresh::build_settings
