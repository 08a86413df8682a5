// The rules of a request's stage: forward one step at a time, back only by the resend rule, and
// every change told to the listener.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "platform/HttpExchange.h"
#include "platform/RequestStage.h"

namespace dbrefresh {
namespace {

using S = RequestStage;

class StageRecorder final : public HttpExchangeListener {
 public:
  void StageReached(RequestStage stage) noexcept override { told.push_back(stage); }
  void HeaderLine(std::string_view) override {}
  void HeadAsTransportRead(const TransportHeadView&) override {}
  void BodyBytes(std::string_view) override {}

  std::vector<RequestStage> told;
};

TEST(RequestProgress, MovesOnOneStepAtATimeAndTellsEachStep) {
  struct Case {
    const char* name;
    std::vector<S> reached;
    std::vector<S> told;
  };
  const Case cases[] = {
      {"every step",
       {S::kSent, S::kAnswerBegun, S::kBody, S::kEnded},
       {S::kSent, S::kAnswerBegun, S::kBody, S::kEnded}},
      // Bytes before the request is out answer nothing; a body needs an answer begun.
      {"a step too far", {S::kAnswerBegun, S::kBody, S::kSent, S::kBody}, {S::kSent}},
      {"a step again, or back",
       {S::kSent, S::kSent, S::kAnswerBegun, S::kSent, S::kPrepared},
       {S::kSent, S::kAnswerBegun}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageRecorder listener;
    RequestProgress progress(listener);
    for (const S stage : c.reached) progress.Reach(stage);
    EXPECT_EQ(listener.told, c.told);
    EXPECT_EQ(progress.Stage(), c.told.empty() ? S::kPrepared : c.told.back());
  }
}

TEST(RequestProgress, GoesBackToPreparedOnlyBeforeAnyByteOfTheAnswer) {
  struct Case {
    S reached;
    bool goes_out_again;
  };
  const Case cases[] = {
      {S::kPrepared, true}, {S::kSent, true},   {S::kAnswerBegun, false},
      {S::kBody, false},    {S::kEnded, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reached));
    StageRecorder listener;
    RequestProgress progress(listener);
    for (S stage = S::kSent; stage <= c.reached;
         stage = static_cast<S>(static_cast<int>(stage) + 1)) {
      progress.Reach(stage);
    }
    const std::vector<S> before = listener.told;
    EXPECT_EQ(progress.GoOutAgain(), c.goes_out_again);
    EXPECT_EQ(progress.Stage(), c.goes_out_again ? S::kPrepared : c.reached);
    std::vector<S> told = before;
    // Told only where it moved: a request still at kPrepared stays there unheard.
    if (c.goes_out_again && c.reached != S::kPrepared) told.push_back(S::kPrepared);
    EXPECT_EQ(listener.told, told);
  }
}

}  // namespace
}  // namespace dbrefresh
