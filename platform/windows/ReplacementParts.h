#pragma once
// What the Windows parts of a file's replacement (platform/FileReplacement.h) share: the
// destination as found, the attributes they read and set, and the helpers more than one of them
// calls.
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/FileReplacement.h"
#include "platform/windows/HeldFileWait.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {

// The longest name of one path component.
inline constexpr std::size_t kLongestName = 255;
// Name clashes with a random 12-character suffix only happen on purpose; stop trying soon.
inline constexpr int kMostNameAttempts = 100;
inline constexpr DWORD kUnreplaceable =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
// The tool's mark on its temporary file, which a data file never has (LeftoverFiles.cpp).
inline constexpr DWORD kTemporaryMark = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

struct Destination::Found {
  std::wstring target;       // the file's full path, links resolved, extended-length form
  std::wstring folder;       // the folder of `target`, ending in "\\"
  std::wstring name;         // the name of `target`
  std::wstring data_folder;  // where the data file's own links are, ending in "\\"
  // What is left of the data file's wait for another program's hold: one for the checks, the
  // in-place rewrite and the rename together.
  HeldFileWait hold_wait;
};

// Opens the existing file at `path` as the writer does, for reading and writing and shared with
// nobody; the system's error when refused. (Destination.cpp)
DWORD OpenUnshared(const std::wstring& path, UniqueHandle& file) noexcept;

// A hidden name beside `target_name` that nobody can guess, and no longer than a name may be;
// empty when the system has no random bytes to give. (TemporaryFile.cpp)
std::wstring RandomHiddenName(std::wstring_view target_name);

// Writes all of `bytes` at the handle's position; false on failure. (TemporaryFile.cpp)
bool WriteAllTo(HANDLE file, std::string_view bytes) noexcept;

}  // namespace dbrefresh
