// The body worked while it arrives gives the file that the whole-text steps give, and reports
// the failure that they would report first, whatever order the failures are met in.
#include "sheets/SheetBodyWriter.h"

#include "sheets/DownloadSheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "tests/support/ExpectFailure.h"
#include "tests/support/GzipMember.h"
#include "tests/support/HeadAnswer.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WholeText.h"
#include "text/Strings.h"

namespace dbrefresh {
namespace {

namespace fs = std::filesystem;
using test::GzipMember;
using test::HeadAnswer;
using test::Outcome;
using test::SheetHead;

constexpr char kFileName[] = "NpcList.txt";
constexpr char kOldContent[] = "old sheet\r\n";

// Binary mode keeps CR LF as it is on disk. A file that can't be opened reads as an empty string,
// the same as an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hands `head` and then `body`, in pieces that end at `cuts`, to the sheet's steps as a
// transfer would; "ok" or the failure reported.
std::string Refresh(const SheetSettings& settings, const HttpAnswerHead& head,
                    const std::string& body, const std::vector<std::size_t>& cuts) {
  return Outcome([&] {
    RefreshSheetFrom(
        [&](IHTTPBodySink& sink) -> std::unique_ptr<IHTTPResponse> {
          // The head goes first, before any piece of the body: an answer returned without it is
          // reported as a failed transfer, as the last test shows.
          sink.BeginBody(head);
          std::size_t at = 0;
          // The cuts must be in ascending order and within the body, since `cut - at` is unsigned.
          // For a body of 10 bytes, cuts 3, 3 and 7 give the pieces 0-3, an empty one, 3-7 and,
          // after the loop, 7-10.
          for (const std::size_t cut : cuts) {
            sink.TakeBody(std::string_view(body).substr(at, cut - at));
            at = cut;
          }
          // The rest after the last cut goes over even when it is empty, so n cuts make n + 1
          // hand-overs and an empty body still makes one.
          sink.TakeBody(std::string_view(body).substr(at));
          return std::make_unique<HeadAnswer>(head);
        },
        kFileName, settings);
  });
}

class SheetBodyWriterTest : public ::testing::Test {
 protected:
  // Each test starts with an earlier file in place, so a refresh that fails can be seen to have
  // kept it.
  SheetBodyWriterTest() {
    fs::create_directories(DataFolder());
    std::ofstream(DataFolder() / kFileName, std::ios::binary) << kOldContent;
    settings_.data_folder = [this] { return DataFolder().string() + "/"; };
    settings_.encoding = [] { return ShiftJISEncoding(); };
  }

  fs::path DataFolder() const { return scratch_.Path() / "db"; }
  std::string DataFile() const { return ReadFile(DataFolder() / kFileName); }
  // A count of 1 means that the data file is alone: a temporary file left behind would make it 2.
  std::size_t EntriesInDataFolder() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(DataFolder()), fs::directory_iterator()));
  }

  // Hands `body` over in pieces that end at `cuts`, then commits; "ok" or the failure.
  std::string Write(const std::string& body, const std::vector<std::size_t>& cuts, bool gzip) {
    return Refresh(settings_, SheetHead(gzip), body, cuts);
  }

  test::ScratchFolder scratch_;
  SheetSettings settings_;
};

// Sorted, as Refresh() needs them. Both 0 and `size` can be drawn, and the same offset twice, so
// empty pieces occur at the start, in the middle and at the end.
std::vector<std::size_t> RandomCuts(std::mt19937& random, std::size_t size, std::size_t count) {
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < count && size > 0; ++i) cuts.push_back(random() % (size + 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

TEST_F(SheetBodyWriterTest, WritesWhatTheWholeTextStepsWriteWhereverTheBodyIsCut) {
  // A fixed seed: the text and the cuts are the same in every run, so a failure can be repeated.
  std::mt19937 random(1215);
  std::string text;
  while (text.size() < (3u << 20)) {
    // Each round has a line break inside quotes, lines of commas only, three kinds of line break
    // and characters of three bytes, so that cuts can fall inside a character, a CR LF or a run of
    // commas.
    text += std::to_string(random()) + ",名前,\"a,\r\nb\"\r\n,,,\r\n\xE2\x80\xA8,,\n";
  }
  const std::string expected = ShiftJISEncoding()->GetBytes(BlankCommaOnlyLines(text + "\r\n"));
  for (const bool gzip : {false, true}) {
    // With gzip the cuts fall in the compressed bytes, yet the file must come out the same.
    const std::string body = gzip ? GzipMember(text) : text;
    for (const std::size_t pieces : {0, 1, 50, 2000}) {
      // The outcome has to be checked as well as the content: from the second round on, the file
      // already holds the expected bytes from the round before.
      ASSERT_EQ(Write(body, RandomCuts(random, body.size(), pieces), gzip), "ok");
      EXPECT_EQ(DataFile(), expected) << "gzip " << gzip << ", " << pieces << " cuts";
      EXPECT_EQ(EntriesInDataFolder(), 1u);
    }
  }
  // The steps add a CR LF to the text before anything else, so an empty body gives a file of that
  // one line break.
  ASSERT_EQ(Write("", {}, false), "ok");
  EXPECT_EQ(DataFile(), "\r\n");
}

TEST_F(SheetBodyWriterTest, ReportsTheFailureThatTheStepsMeetFirst) {
  const std::string long_text(1u << 20, 'a');  // several blocks, so failures meet the worker late
  const std::string not_utf8 = "a,b\xFF\r\n" + long_text;
  // C0 AF is an overlong form, which UTF-8 forbids. As the last two bytes, it is met only after
  // the whole megabyte before it.
  const std::string text_then_not_utf8 = long_text + "\xC0\xAF";
  std::string corrupt_gzip = GzipMember(not_utf8);
  // A gzip member ends with four bytes of CRC-32 and four of length, so the sixth byte from the
  // end belongs to the CRC. An XOR with a value other than zero is sure to change it.
  corrupt_gzip[corrupt_gzip.size() - 6] ^= 0x55;  // the data's CRC-32, found wrong at the end
  const std::string whole_gzip = GzipMember(long_text);
  // Of the eight closing bytes five remain: the compressed data is whole, but the length is cut
  // short.
  const std::string cut_gzip = whole_gzip.substr(0, whole_gzip.size() - 3);

  const std::string missing_folder = "EDirectoryNotFoundException: 指定されたパスが見つかりません";
  const std::string not_text =
      "EEncodingError: Unicode 文字のマッピングがターゲットのマルチバイト コード "
      "ページに存在しません";

  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    bool folder_missing;
    bool encoding_missing;
    std::string expected;
  };
  // Where several faults meet, the expected one follows the order of the whole-text steps:
  // decompression, then UTF-8, then the encoding, then the folder. In the first case the bad byte
  // is the fourth of the text and the checksum fails only at the end, yet the checksum is what
  // must be reported.
  const std::vector<Case> cases = {
      {"not UTF-8 at the start, gzip broken at the end", corrupt_gzip, true, true, false,
       "EZDecompressionError: incorrect data check"},
      {"gzip cut", cut_gzip, true, false, false, "EZDecompressionError: unexpected end of file"},
      {"not UTF-8, folder missing", not_utf8, false, true, false, not_text},
      {"not UTF-8 at the very end, folder missing", text_then_not_utf8, false, true, false,
       not_text},
      {"not UTF-8 in gzip, no encoding", GzipMember(not_utf8), true, false, true, not_text},
      {"no encoding, folder missing", long_text, false, true, true,
       "EArgumentException: パラメータ Encoding は Nil 以外でなければなりません"},
      {"folder missing", long_text, false, true, false, missing_folder},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    // Set anew in each round, because the lambda refers to that round's case.
    settings_.data_folder = [this, &c] {
      // Appending an empty path leaves a closing slash, so both choices end in one: "db/" and
      // "db/gone/".
      return (DataFolder() / (c.folder_missing ? "gone/" : "")).string();
    };
    settings_.encoding = [&c] { return c.encoding_missing ? nullptr : ShiftJISEncoding(); };
    EXPECT_EQ(Write(c.body, RandomCuts(random, c.body.size(), 30), c.gzip), c.expected) << c.name;
    EXPECT_TRUE(DataFile() == kOldContent) << c.name;
    // This also shows that the missing folder was not created, as "gone" would be a second entry.
    EXPECT_EQ(EntriesInDataFolder(), 1u) << c.name;
  }
}

TEST_F(SheetBodyWriterTest, AnAbandonedBodyLeavesTheOldFileAndNothingElse) {
  const std::string outcome = Outcome([&] {
    RefreshSheetFrom(
        [](IHTTPBodySink& sink) -> std::unique_ptr<IHTTPResponse> {
          sink.BeginBody(SheetHead(false));
          const std::string block(300'000, 'x');
          // Six million bytes in all, handed over before the transfer fails.
          for (int i = 0; i < 20; ++i) sink.TakeBody(block);
          // The transfer fails with most of the body in.
          throw ENetHTTPResponseException("cut");
        },
        kFileName, settings_);
  });
  // The transfer's own exception must come out unchanged, not replaced by one from the unfinished
  // body.
  EXPECT_EQ(outcome, "ENetHTTPResponseException: cut");
  EXPECT_EQ(DataFile(), kOldContent);
  EXPECT_EQ(EntriesInDataFolder(), 1u);
}

TEST_F(SheetBodyWriterTest, LeavesAnAnswerThatIsNotTheSheetAlone) {
  bool asked = false;
  // Replaces the fixture's setting to note whether the folder is ever asked for. The flag is never
  // reset, so each check of it covers everything before it in this test.
  settings_.data_folder = [this, &asked] {
    asked = true;
    return DataFolder().string() + "/";
  };
  for (const int status : {404, 500, 302}) {
    HttpAnswerHead head = SheetHead(false);
    // Only the number changes, so the message still ends in the "OK" of the sheet's head.
    head.status = status;
    EXPECT_EQ(Refresh(settings_, head, "error page", {}),
              "ENetHTTPStatusException: サーバーがエラーを返しました: (" + std::to_string(status) +
                  ") OK");
  }
  HttpAnswerHead html = SheetHead(false);
  // The status stays that of a good answer, so the content type alone must cause the refusal.
  html.headers = {{"content-type", "text/html; charset=utf-8"}};
  EXPECT_EQ(Refresh(settings_, html, "<html>sign in</html>", {}),
            "ENetHTTPContentException: サーバーの応答がシートではありません: text/html; "
            "charset=utf-8");
  EXPECT_FALSE(asked) << "no file is started for an answer that is not the sheet";
  EXPECT_EQ(DataFile(), kOldContent);

  // A sheet's answer returned without its head told first has had no body worked: it must not
  // become an empty sheet.
  const std::string untold = Outcome([&] {
    RefreshSheetFrom(
        [](IHTTPBodySink&) -> std::unique_ptr<IHTTPResponse> {
          // The head returned here is a sheet's in every way; what is missing is the call of
          // BeginBody() before it.
          return std::make_unique<HeadAnswer>(SheetHead(false));
        },
        kFileName, settings_);
  });
  EXPECT_EQ(untold, "ENetHTTPClientException: データの受信中にエラーが発生しました: (12152) "
                    "サーバーから無効な応答が返されました");
  EXPECT_FALSE(asked);
  EXPECT_EQ(DataFile(), kOldContent);
}

}  // namespace
}  // namespace dbrefresh
