// Windows: the file to replace, found and checked before anything is made. A path that is a
// symbolic link has the file it leads to replaced (the link stays): the file's final path is
// the one the other parts use. A file with more than one name (hard links) is told, so that it
// is rewritten in place and stays one file for all its names.
//
// Refused before anything is made, with the system's error as its text: an existing file that
// is read-only, hidden or system (checked here, since some systems let MoveFileExW replace a
// read-only file), a folder, a file this process may not write or one that another process
// holds open longer than the wait.
//
// A program that holds the file for a moment (a scanner, the indexer) is waited for, about 2 s
// in all for one file (HeldFileWait.h), where its hold refuses the opening of the file here or
// in the in-place rewrite, or the rename (one wait for all three, kept in Found); the failure
// is then reported as it would have been at once. The pauses hold no interrupt back: Ctrl+C
// meanwhile removes the temporary file.
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/FilePath.h"
#include "platform/FileReplacement.h"
#include "platform/windows/HeldFileWait.h"
#include "platform/windows/ReplacementParts.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/WideText.h"
#include "platform/windows/Win32.h"

namespace dbrefresh {

namespace {

constexpr std::wstring_view kExtendedLengthPrefix = L"\\\\?\\";

// A full path in the extended-length form, which no MAX_PATH limit applies to: a temporary
// name beside a file whose path is just short enough is longer than the file's.
std::wstring ExtendedLengthPath(const std::wstring& full) {
  if (full.starts_with(kExtendedLengthPrefix) || full.starts_with(L"\\\\.\\")) return full;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return std::wstring(kExtendedLengthPrefix) + full;
}

// The full path of the file open as `file`, links resolved, in the extended-length form; empty
// when the system cannot tell.
std::wstring FinalPath(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(
        file, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return ExtendedLengthPath(path);
    }
    path.assign(length, L'\0');  // the size needed, its terminating null included
  }
  return {};
}

}  // namespace

DWORD OpenUnshared(const std::wstring& path, UniqueHandle& file) noexcept {
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = handle == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  file = UniqueHandle(handle);
  return error;
}

Destination::Destination(const std::string& path)
    : path_(path), found_(std::make_unique<Found>()) {
  Found& found = *found_;
  std::wstring full;
  try {
    full = WideFromUtf8(AbsoluteFilePath(path));
  } catch (const std::bad_alloc&) {
    RefuseCreation(path, ERROR_NOT_ENOUGH_MEMORY);
  }
  found.target = ExtendedLengthPath(full);
  // Where the data file's own links are.
  found.data_folder = WideFromUtf8(SplitFilePath(Utf8FromWide(found.target)).folder);
  if (!found.data_folder.ends_with(L'\\')) found.data_folder += L'\\';

  const DWORD attributes = ::GetFileAttributesW(found.target.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND) RefuseCreation(path, static_cast<int>(error));
  } else {
    exists_ = true;
    // Refused before any wait: no hold's end makes such a file replaceable.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
      RefuseCreation(path, ERROR_ACCESS_DENIED);
    }
    // Opened as the file itself would be for writing, with no sharing: refused when this
    // process may not write it or another process holds it open, however it shares it, once
    // a passing hold has had its time. A link is followed: the file it leads to is the one
    // replaced, and the link stays.
    UniqueHandle probe;
    const DWORD refused = RetryWhileHeld(found.hold_wait, found.target, kUnreplaceable,
                                         [&] { return OpenUnshared(found.target, probe); });
    if (refused != 0) RefuseCreation(path, static_cast<int>(refused));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!::GetFileInformationByHandle(probe.Get(), &information)) {
      RefuseCreation(path, static_cast<int>(::GetLastError()));
    }
    if (((attributes | information.dwFileAttributes) &
         (FILE_ATTRIBUTE_DIRECTORY | kUnreplaceable)) != 0) {
      RefuseCreation(path, ERROR_ACCESS_DENIED);
    }
    // A new file under one name would part it from its other names.
    has_other_names_ = information.nNumberOfLinks > 1;
    std::wstring final_path = FinalPath(probe.Get());
    if (!final_path.empty()) found.target = std::move(final_path);
  }

  const FilePathParts parts = SplitFilePath(Utf8FromWide(found.target));
  found.folder = WideFromUtf8(parts.folder);
  if (!found.folder.ends_with(L'\\')) found.folder += L'\\';
  found.name = WideFromUtf8(parts.name);
}

Destination::~Destination() = default;

}  // namespace dbrefresh
