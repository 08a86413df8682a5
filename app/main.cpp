// dbrefresh: replaces the data files in BrannocData/db/ beside the executable with the sheets
// of the shared spreadsheet. Prints nothing on success; on the first failure prints one line
// and waits for Enter.

#include <cxxabi.h>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <typeinfo>

#include "app/FailureReport.h"
#include "app/SheetTable.h"
#include "app/ToolSettings.h"
#include "base/Exception.h"
#include "platform/BufferMemory.h"
#include "platform/Console.h"
#include "platform/ExecutablePath.h"
#include "platform/InterruptCleanup.h"
#include "sheets/DownloadSheet.h"

namespace {

using namespace dbrefresh;

void RefreshAllSheets() {
  const SheetSettings settings = ToolSheetSettings();
  for (const SheetRow& row : kSheetTable) {
    DownloadSheet(ToolExportUrl(row.gid), std::string(row.file_name), settings);
  }
}

// The report line of a failure, then the wait for the user; the exit code of a failed run.
int ReportAndWait(std::string_view line) {
  WriteStandardOutput(line);
  WaitForLineFeed();
  return 1;
}

std::string ReadableTypeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// A failure of the report itself, or one from outside the tool's hierarchy, ends the run here
// with a line on standard error.
void ReportFatal(const std::exception* failure) noexcept {
  try {
    const Exception* own = dynamic_cast<const Exception*>(failure);
    const std::string class_name = own != nullptr       ? std::string(own->ClassName())
                                   : failure != nullptr ? ReadableTypeName(typeid(*failure))
                                                        : std::string("(unknown)");
    const std::string message = own != nullptr       ? own->Message()
                                : failure != nullptr ? std::string(failure->what())
                                                     : std::string();
    WriteStandardError(FatalFailureLine(class_name, ExecutableName(), message));
  } catch (...) {
    // Out of memory while building the line: nothing is left to tell the user with.
  }
}

}  // namespace

int main() {
  IgnoreSignalsOfFailedWrites();
  InstallInterruptCleanup();
  KeepFreedMemoryForReuse();
  try {
    try {
      RefreshAllSheets();
      return 0;
    } catch (const Exception& failure) {
      return ReportAndWait(FailureReportLine(failure));
    } catch (const std::bad_alloc&) {
      // The sheet's buffers are gone by now, but the rest of the address space may be too
      // small for the line all the same.
      return ReportAndWait(OutOfMemoryReportLine());
    }
  } catch (const std::exception& failure) {
    ReportFatal(&failure);
  } catch (...) {
    ReportFatal(nullptr);
  }
  return 1;
}
