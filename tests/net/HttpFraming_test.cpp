// The differential test of framing, Linux: the answers of tests/support/FramingAnswers.h,
// served by the stand-in over TLS to the client, each outcome held against the model there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/Exception.h"
#include "net/HttpClient.h"
#include "tests/support/FramingAnswers.h"
#include "tests/support/QueryValue.h"
#include "tests/support/StandIn.h"
#include "tests/support/WholeAnswer.h"

namespace dbrefresh {
namespace {

using std::chrono::milliseconds;
using test::AnswerEnd;
using test::FramingOutcome;
using test::FramingPlan;

// Random answers, and the threads that fetch them.
constexpr int kRandomAnswers = 5000;
// Fixed, so that std::mt19937 hands RandomPlan the same sequence on every run and a disagreement
// can be met again.
constexpr unsigned kSeed = 20270104;
constexpr int kThreads = 4;
// Short, so that the answers cut and kept open cost little: the client's seam for time-outs.
constexpr milliseconds kResponseTimeout(250);

class HttpFramingTest : public ::testing::Test {
 protected:
  // Puts success and failure into the shape of the model's outcome: "ok" with the body, or
  // "<class>: <message>" with an empty body. Bytes that came before a failure are therefore not
  // compared.
  FramingOutcome Fetch(const FramingPlan& plan) const {
    THTTPClientSettings settings;
    settings.ConnectionTimeout = milliseconds(10000);
    settings.ResponseTimeout = kResponseTimeout;
    settings.TrustedAuthoritiesPem = test::StandIn::Certificate("ca.pem");
    settings.UserAgent = "dbrefresh/0.9.8";
    // Indexed by the value of plan.end, so the order must follow AnswerEnd: 0 adds nothing, 1 adds
    // "&end=cut", 2 adds "&end=keep". A new enumerator needs its entry here.
    static const char* const kEnds[] = {"", "&end=cut", "&end=keep"};
    const std::string url = server_.Url(
        "127.0.0.1", test::RawAnswerPath(test::Write(plan)) + kEnds[static_cast<int>(plan.end)]);
    try {
      // Made anew for each plan, so the threads share no client; made inside the try, so a failure
      // to set it up is an outcome too.
      THTTPClient client(settings);
      const std::unique_ptr<WholeAnswer> answer = GetWhole(client, url);
      return {"ok", std::string(answer->ContentBytes())};
    } catch (const Exception& failure) {
      return {std::string(failure.ClassName()) + ": " + failure.Message(), ""};
    }
  }

  // Fetches every plan on a few threads; the plans whose outcome is not the model's.
  std::vector<std::string> Disagreements(const std::vector<FramingPlan>& plans) const {
    std::vector<std::string> found;
    std::mutex found_mutex;
    // The next plan to fetch, shared by the threads. Each takes an index by next++ and stops at
    // the first one past the end: with 5000 plans and 4 threads it finishes at 5004.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (std::size_t i = next++; i < plans.size(); i = next++) {
          const FramingOutcome expected = test::ModelOutcome(plans[i], test::FramingFlavour::kLinux);
          const FramingOutcome got = Fetch(plans[i]);
          // The message below gives the lines but not the bodies: where only the bodies differ, it
          // reads "expected ok, got ok".
          if (got.line != expected.line || got.body != expected.body) {
            const std::lock_guard<std::mutex> hold(found_mutex);
            // Threads add in the order they finish, not in the order of the plans, so each entry
            // carries its index.
            found.push_back("#" + std::to_string(i) + " " + test::Describe(plans[i]) +
                            ": expected " + expected.line + ", got " + got.line);
          }
        }
      });
    }
    // The threads hold references to the locals above, so all must have ended before the return.
    for (std::thread& thread : threads) thread.join();
    return found;
  }

  test::StandIn server_;
};

TEST_F(HttpFramingTest, TheTableOfAnswersComesOutAsTheModelSays) {
  const std::vector<FramingPlan> plans = test::TablePlans();
  const std::vector<std::string> found = Disagreements(plans);
  EXPECT_TRUE(found.empty()) << found.size() << " of " << plans.size();
  for (const std::string& line : found) ADD_FAILURE() << line;
}

TEST_F(HttpFramingTest, RandomAnswersComeOutAsTheModelSays) {
  std::mt19937 random(kSeed);
  std::vector<FramingPlan> plans;
  // Drawn on one thread before any fetch, so the scheduling of the threads cannot change which
  // plan has which index.
  for (int i = 0; i < kRandomAnswers; ++i) plans.push_back(test::RandomPlan(random));
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string> found = Disagreements(plans);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::cout << plans.size() << " random answers in " << seconds.count() << " s, "
            << found.size() << " disagreements\n";
  // At most 20 are listed; the expectation after the loop gives the full count.
  for (std::size_t i = 0; i < found.size() && i < 20; ++i) ADD_FAILURE() << found[i];
  EXPECT_TRUE(found.empty()) << found.size() << " of " << plans.size();
}

}  // namespace
}  // namespace dbrefresh
