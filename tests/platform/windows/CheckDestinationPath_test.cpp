// Windows' path rules for a data file, in their order, with their classes and messages.
#include "platform/CheckDestinationPath.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/ExpectFailure.h"
#include "tests/support/ScratchFolder.h"

namespace dbrefresh {
namespace {

// Each constant is the exception class, a colon and the message, the form in which test::Outcome
// returns a failure; "ok" stands for a call that threw nothing.
const std::string kTooLong = "EPathTooLongException: 指定されたパスが長すぎます";
const std::string kNotSupported = "ENotSupportedException: パスの形式がサポートされていません";
const std::string kInvalid = "EArgumentException: パスに無効な文字が含まれています";
const std::string kMissing = "EDirectoryNotFoundException: 指定されたパスが見つかりません";

struct PathCase {
  const char* name;
  // A std::string rather than a char pointer, because one case has a NUL inside the path that
  // would otherwise cut it short.
  std::string path;
  std::string outcome;
};

TEST(CheckDestinationPathTest, AppliesTheRulesInTheirOrder) {
  const test::ScratchFolder scratch;
  const std::string folder = scratch.Path().string();  // "C:\...\dbrefresh-test-N"
  std::filesystem::create_directory(scratch.Path() / "db");
  std::ofstream(scratch.Path() / "plain.txt") << "x";
  // A path of exactly `length` UTF-16 code units in the existing folder "db".
  const auto path_of_length = [&](std::size_t length) {
    // The subtraction is unsigned, so the scratch folder's path must be shorter than the length
    // asked for.
    const std::string start = folder + "\\db\\";
    return start + std::string(length - start.size(), 'n');
  };
  // A name of `count` Japanese characters: three bytes each in UTF-8, one code unit in UTF-16.
  const auto japanese_name = [](std::size_t count) {
    std::string name;
    for (std::size_t i = 0; i < count; ++i) name += "名";
    return name;
  };
  const std::string db = folder + "\\db\\";
  const std::vector<PathCase> cases = {
      {"an ordinary path", db + "NpcList.txt", "ok"},
      {"forward slashes", folder + "/db/NpcList.txt", "ok"},
      {"259 code units", path_of_length(259), "ok"},
      {"260 code units", path_of_length(260), kTooLong},
      {"counted in UTF-16, not bytes", db + japanese_name(259 - db.size()), "ok"},
      {"too long in UTF-16", db + japanese_name(260 - db.size()), kTooLong},
      {"long with the prefix", "\\\\?\\" + db + std::string(300, 'n'), "ok"},
      {"too long before a colon", path_of_length(300) + ":x", kTooLong},
      {"a colon in a name", db + "a:b.txt", kNotSupported},
      {"a colon first", ":" + db, kNotSupported},
      {"a colon after a digit", "1:\\x.txt", kNotSupported},
      {"a colon after the prefix's drive", "\\\\?\\" + db + "x.txt", "ok"},
      {"a colon before an invalid character", db + "a:<.txt", kNotSupported},
      {"empty", "", kInvalid},
      {"blanks", "   ", kInvalid},
      {"a tab alone", "\t", kInvalid},
      {"a double quote", db + "a\"b.txt", kInvalid},
      {"a less-than sign", db + "a<b.txt", kInvalid},
      {"a greater-than sign", db + "a>b.txt", kInvalid},
      {"a bar", db + "a|b.txt", kInvalid},
      {"a control character",
       db + "a\x1f"
            "b.txt",
       kInvalid},
      {"a NUL", db + std::string("a\0b.txt", 7), kInvalid},
      {"a wildcard passes", db + "a*b.txt", "ok"},
      {"a question mark passes", db + "a?b.txt", "ok"},
      {"a missing folder", folder + "\\missing\\NpcList.txt", kMissing},
      {"a missing folder's folder", folder + "\\missing\\db\\NpcList.txt", kMissing},
      {"a file as the folder", folder + "\\plain.txt\\NpcList.txt", kMissing},
      {"a file in a drive's root", "C:\\NpcList.txt", "ok"},
      {"a file on a drive that is not there", "Q:\\NpcList.txt", kMissing},
  };
  for (const PathCase& path_case : cases) {
    // The case name is added to the output because many rows share the same expected message.
    EXPECT_EQ(test::Outcome([&] { CheckDestinationPath(path_case.path); }), path_case.outcome)
        << path_case.name;
  }
}

TEST(CheckDestinationPathTest, TakesARelativePathFromTheCurrentDirectory) {
  const test::ScratchFolder scratch;
  std::filesystem::create_directory(scratch.Path() / "db");
  // The current directory belongs to the whole process, so it is saved here and put back for the
  // tests that follow.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(scratch.Path());
  // The outcomes are only stored at this point and compared after the directory is restored. That
  // also takes the process out of the scratch folder before the folder object ends, as Windows
  // will not delete a directory that is some process's current one.
  const std::string present = test::Outcome([] { CheckDestinationPath("db\\NpcList.txt"); });
  const std::string missing = test::Outcome([] { CheckDestinationPath("gone\\NpcList.txt"); });
  std::filesystem::current_path(before);
  EXPECT_EQ(present, "ok");
  EXPECT_EQ(missing, kMissing);
}

}  // namespace
}  // namespace dbrefresh
