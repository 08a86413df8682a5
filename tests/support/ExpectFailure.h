#pragma once
// Checks that an action fails with one of the tool's exceptions, by its class and message.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace dbrefresh::test {

// Runs `action`, which must throw an Exception of class `class_name` with `message`.
inline void ExpectFailure(const std::function<void()>& action, std::string_view class_name,
                          std::string_view message) {
  try {
    action();
    ADD_FAILURE() << "no exception; expected " << class_name << ": " << message;
  } catch (const Exception& error) {
    EXPECT_EQ(error.ClassName(), class_name);
    EXPECT_EQ(error.Message(), message);
  }
}

// "ok", or the class name and message of the failure, as the tool's report line shows them.
inline std::string Outcome(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& failure) {
    return std::string(failure.ClassName()) + ": " + failure.Message();
  }
  return "ok";
}

}  // namespace dbrefresh::test
