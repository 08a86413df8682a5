#include "app/FailureReport.h"

namespace dbrefresh {

std::string FailureReportLine(const Exception& failure) {
  std::string line = failure.ClassName();
  line.append(": ").append(failure.Message()).append("\r\n");
  return line;
}

std::string_view OutOfMemoryReportLine() noexcept {
  return "EOutOfMemory: メモリが不足しています\r\n";
}

std::string FatalFailureLine(std::string_view class_name, std::string_view module_name,
                             std::string_view message) {
  std::string line = "Exception ";
  line.append(class_name).append(" in module ").append(module_name);
  line.append(": ").append(message).append("\n");
  return line;
}

}  // namespace dbrefresh
