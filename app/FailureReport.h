#pragma once
// The lines the tool prints about a failure.
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace dbrefresh {

// The report line on standard output: class name, ": ", the message unchanged, CR LF.
std::string FailureReportLine(const Exception& failure);

// The report line of EOutOfMemory, ready made: when memory has run out, there may be none left
// to build it with.
std::string_view OutOfMemoryReportLine() noexcept;

// The line on standard error when the report itself fails, or a failure comes from outside
// the tool's hierarchy.
std::string FatalFailureLine(std::string_view class_name, std::string_view module_name,
                             std::string_view message);

}  // namespace dbrefresh
