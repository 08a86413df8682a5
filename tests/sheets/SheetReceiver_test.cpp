// Memory running out on the thread that receives a sheet: wherever an allocation fails there,
// from the first bytes of the body to the hand-over of its last block, the sheet fails for want
// of memory (std::bad_alloc, which the tool reports as EOutOfMemory) and the old file stays as
// it was. The process never ends on its own.
//
// This binary replaces the global operator new so that a thread can make its own allocations
// fail after a given count; every other thread allocates as usual.
#include "sheets/DownloadSheet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "sheets/BlockQueue.h"
#include "tests/support/ExpectFailure.h"
#include "tests/support/HeadAnswer.h"
#include "tests/support/ScratchFolder.h"
#include "text/Strings.h"

namespace {

// Allocations this thread may still make; negative: no limit.
thread_local long allocations_left = -1;

void* Allocate(std::size_t size) noexcept {
  if (allocations_left == 0) return nullptr;
  if (allocations_left > 0) --allocations_left;
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateOrThrow(std::size_t size) {
  void* memory = Allocate(size);
  if (memory == nullptr) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;
using test::HeadAnswer;
using test::SheetHead;

constexpr char kFileName[] = "NpcList.txt";
constexpr char kOldContent[] = "old sheet\r\n";
constexpr std::size_t kPiece = 64 << 10;  // what a transport hands over at a time

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SheetReceiverMemory : public ::testing::Test {
 protected:
  SheetReceiverMemory() {
    fs::create_directories(DataFolder());
    settings_.data_folder = [this] { return DataFolder().string() + "/"; };
    settings_.encoding = [] { return ShiftJISEncoding(); };
  }

  fs::path DataFolder() const { return scratch_.Path() / "db"; }
  std::size_t EntriesInDataFolder() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(DataFolder()), fs::directory_iterator()));
  }

  // Refreshes the file from `body`, the receiving thread failing every allocation after its
  // first `allowed`: "ok", "out of memory", or the tool's failure.
  std::string RefreshWithAllocations(const std::string& body, long allowed) {
    std::ofstream(DataFolder() / kFileName, std::ios::binary | std::ios::trunc) << kOldContent;
    try {
      return test::Outcome([&] {
        RefreshSheetFrom(
            [&](IHTTPBodySink& sink) -> std::unique_ptr<IHTTPResponse> {
              // The limit stays with the thread to its end, past the transfer.
              allocations_left = allowed;
              sink.BeginBody(SheetHead());
              for (std::size_t at = 0; at < body.size(); at += kPiece) {
                sink.TakeBody(std::string_view(body).substr(at, kPiece));
              }
              return std::make_unique<HeadAnswer>(SheetHead());
            },
            kFileName, settings_);
      });
    } catch (const std::bad_alloc&) {
      return "out of memory";
    }
  }

  test::ScratchFolder scratch_;
  SheetSettings settings_;
};

TEST_F(SheetReceiverMemory, AnAllocationFailingAnywhereOnTheReceivingThreadKeepsTheOldFile) {
  const auto body_of = [](std::size_t size) {
    std::string body;
    while (body.size() < size) body += "1,a,b\r\n";
    body.resize(size);
    return body;
  };
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      // The queue of blocks takes memory for its 16th block (libstdc++'s deque gets a new node
      // there): here that is the last block, handed over once the transfer has ended.
      {"15 full blocks and a part", body_of(15 * BlockQueue::kBlockSize + 7000)},
      {"a few blocks", body_of(3 * BlockQueue::kBlockSize + 1)},
      {"less than a block", body_of(1000)},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    const std::string expected = test_case.body + "\r\n";  // ASCII: the same in code page 932
    long allowed = 0;
    std::string outcome;
    for (; allowed < 10'000; ++allowed) {
      outcome = RefreshWithAllocations(test_case.body, allowed);
      if (outcome == "ok") break;
      ASSERT_EQ(outcome, "out of memory") << allowed << " allocations allowed";
      ASSERT_EQ(ReadFile(DataFolder() / kFileName), kOldContent) << allowed;
      ASSERT_EQ(EntriesInDataFolder(), 1u) << allowed;
    }
    ASSERT_EQ(outcome, "ok");
    EXPECT_GT(allowed, 0);
    EXPECT_EQ(ReadFile(DataFolder() / kFileName), expected);
    EXPECT_EQ(EntriesInDataFolder(), 1u);
  }
}

}  // namespace
}  // namespace dbrefresh
