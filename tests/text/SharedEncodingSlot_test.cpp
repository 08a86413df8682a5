/*
 * Drives a slot's first Get through a four-way race and then through failing creations, to hold it
 * to publishing one object, freeing the surplus ones and staying empty after an exception. The
 * creator functions take no arguments, so the tests steer them through namespace-level variables,
 * which must be set before the Get that reads them. The object counters are static as well, so the
 * race resets them before it builds its slot.
 */
#include "text/SharedEncodingSlot.h"

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/Exception.h"
#include "text/CodePage932Encoding.h"

namespace dbrefresh {
namespace {

using ::testing::AllOf;
using ::testing::Property;
using ::testing::StrEq;
using ::testing::Throws;

class TCountedEncoding final : public TEncoding {
 public:
  // Atomic because the racing threads construct and destroy objects at the same time; static so
  // that the counts outlive the objects.
  static inline std::atomic<int> created = 0;
  static inline std::atomic<int> destroyed = 0;

  TCountedEncoding() { ++created; }
  ~TCountedEncoding() override { ++destroyed; }
  std::string_view GetPreamble() const noexcept override { return {}; }
  std::string GetBytes(std::string_view text) const override { return std::string(text); }
};

constexpr int kRacingThreads = 4;
std::latch* all_threads_creating = nullptr;

// Lets no thread publish before every thread has made its own object, so that all but one
// lose the race.
std::unique_ptr<TEncoding> CreateOnceAllThreadsAreCreating() {
  auto encoding = std::make_unique<TCountedEncoding>();
  // The latch opens at the fourth arrival, so a slot that let fewer than four threads create would
  // hang here instead of failing an expectation.
  all_threads_creating->arrive_and_wait();
  return encoding;
}

TEST(SharedEncodingSlotTest, RacingFirstCallsShareOneObjectAndLosersFreeTheirs) {
  std::latch latch(kRacingThreads);
  all_threads_creating = &latch;
  TCountedEncoding::created = 0;
  TCountedEncoding::destroyed = 0;
  {
    // The inner scope destroys the slot before the last expectation, which needs the published
    // object gone too: three destroyed inside, four after.
    TSharedEncodingSlot slot(&CreateOnceAllThreadsAreCreating);
    const TEncoding* results[kRacingThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRacingThreads; ++i) {
      threads.emplace_back([&slot, &results, i] { results[i] = slot.Get(); });
    }
    for (std::thread& thread : threads) thread.join();

    ASSERT_NE(results[0], nullptr);
    for (const TEncoding* result : results) EXPECT_EQ(result, results[0]);
    EXPECT_EQ(TCountedEncoding::created, kRacingThreads);
    EXPECT_EQ(TCountedEncoding::destroyed, kRacingThreads - 1);
    EXPECT_EQ(slot.Get(), results[0]);
  }
  EXPECT_EQ(TCountedEncoding::destroyed, kRacingThreads) << "the slot frees the published one";
}

const char* converter_name = nullptr;
int creation_attempts = 0;

std::unique_ptr<TEncoding> CreateWithChosenConverter() {
  ++creation_attempts;
  return std::make_unique<TCodePage932Encoding>(converter_name);
}

TEST(SharedEncodingSlotTest, MissingConverterFailsAndTheNextCallCreatesAfresh) {
  creation_attempts = 0;
  TSharedEncodingSlot slot(&CreateWithChosenConverter);

  // Names the system may know but the tool carries no table of are refused alike.
  for (const char* name : {"NO-SUCH-CODE-PAGE", "CP1252", "EUC-JP", "cp932", ""}) {
    SCOPED_TRACE(name);
    converter_name = name;
    EXPECT_THAT([&slot] { slot.Get(); },
                Throws<EEncodingError>(
                    AllOf(Property(&Exception::ClassName, StrEq("EEncodingError")),
                          Property(&Exception::Message, StrEq("コード ページが無効です")))));
  }

  converter_name = "CP932";
  const TEncoding* encoding = slot.Get();
  ASSERT_NE(encoding, nullptr);
  EXPECT_EQ(slot.Get(), encoding);
  // Five refused names and one success make six; the second Get with CP932 adds none.
  EXPECT_EQ(creation_attempts, 6) << "the failed attempts published nothing";
  EXPECT_EQ(encoding->GetBytes("日本"), "\x93\xFA\x96\x7B");
}

}  // namespace
}  // namespace dbrefresh
