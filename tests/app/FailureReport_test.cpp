/*
 * Pins the exact text of the lines that tell of a failure, comparing whole strings so that a
 * changed separator, message or line ending fails.
 */
#include "app/FailureReport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/Exception.h"

namespace dbrefresh {
namespace {

TEST(FailureReportLine, IsClassNameColonMessageAndCrLf) {
  struct Case {
    // Held through the base class, so the expected names come out only if the line is built from
    // the object's dynamic type.
    std::shared_ptr<Exception> failure;
    std::string line;
  };
  const std::vector<Case> cases = {
      {std::make_shared<EDirectoryNotFoundException>("指定されたパスが見つかりません"),
       "EDirectoryNotFoundException: 指定されたパスが見つかりません\r\n"},
      // The most derived class names the line, not a parent.
      {std::make_shared<EWriteError>("ストリームへの書き込みエラー"),
       "EWriteError: ストリームへの書き込みエラー\r\n"},
      {std::make_shared<EInOutError>(""), "EInOutError: \r\n"},
      // Nothing in the message is trimmed or changed, line breaks included.
      {std::make_shared<EZDecompressionError>(" data error\r\nnext "),
       "EZDecompressionError:  data error\r\nnext \r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureReportLine(*c.failure), c.line);
}

TEST(OutOfMemoryReportLine, IsTheLineOfEOutOfMemory) {
  // Expects "EOutOfMemory: ", the message and CR LF, so the two functions cannot drift apart in
  // format.
  EXPECT_EQ(OutOfMemoryReportLine(), FailureReportLine(EOutOfMemory("メモリが不足しています")));
}

TEST(FatalFailureLine, NamesClassModuleAndMessage) {
  // Ends in a bare LF, unlike the CR LF of the report lines above.
  EXPECT_EQ(FatalFailureLine("EInOutError", "dbrefresh", "Broken pipe"),
            "Exception EInOutError in module dbrefresh: Broken pipe\n");
}

}  // namespace
}  // namespace dbrefresh
