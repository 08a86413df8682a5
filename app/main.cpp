// dbrefresh: replaces the data files in BrannocData/db/ beside the executable with the sheets
// of the shared spreadsheet. Prints nothing on success; on the first failure prints one line
// and waits for Enter.
#include <errno.h>  // program_invocation_short_name

#include <csignal>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

#include "app/SheetTable.h"
#include "platform/BuildSettings.h"
#include "platform/Console.h"
#include "platform/Exception.h"
#include "sheets/DownloadSheet.h"

namespace {

using namespace dbrefresh;

void RefreshAllSheets() {
  for (const SheetRow& row : kSheetTable) {
    DownloadSheet(ExportUrl(build_settings::ServiceHost(), build_settings::DocumentId(), row.gid),
                  std::string(row.file_name));
  }
}

// The one line a user sees for a failure: class name, ": ", message, CR LF.
void ReportFailure(const Exception& failure) {
  std::string line = failure.ClassName();
  line.append(": ").append(failure.Message()).append("\r\n");
  WriteStandardOutput(line);
}

// A failure of the report itself, or one from outside the tool's hierarchy, ends the run here.
void ReportFatal(std::string_view class_name, std::string_view message) noexcept {
  std::string line = "Exception ";
  line.append(class_name).append(" in module ").append(program_invocation_short_name);
  line.append(": ").append(message).append("\n");
  WriteStandardError(line);
}

std::string ReadableTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

int main() {
  // A report written into a closed pipe is a failure to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    try {
      RefreshAllSheets();
      return 0;
    } catch (const Exception& failure) {
      ReportFailure(failure);
      WaitForLineFeed();
      return 1;
    }
  } catch (const Exception& failure) {
    ReportFatal(failure.ClassName(), failure.Message());
  } catch (const std::exception& failure) {
    ReportFatal(ReadableTypeName(typeid(failure)), failure.what());
  } catch (...) {
    ReportFatal("(unknown)", "");
  }
  return 1;
}
