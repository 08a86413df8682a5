// Windows: what killed runs of the tool left of their temporary files beside a data file, told
// apart from everything else and removed.
//
// A temporary file is a leftover of a run killed before it could remove it only when the tool
// can tell that it made it: a name RandomHiddenName gives, and the mark, the hidden and system
// attributes together, which the tool gives its file as it makes it and which a data file never
// has (the tool refuses to replace such a file). Where a file system keeps no system attribute
// the file has no mark and is never taken for a leftover. The file must also be a regular file
// with one link, owned by the user running, and the target of no symbolic link beside the data
// file or beside itself; anything else in the folder stays. A file that a writer holds open
// (a second instance at work) stays too: the writer shares it for deletion only, from its
// making until it is in place, so an open that shares nothing fails while it lives.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileReplacement.h"
#include "platform/TemporaryName.h"
#include "platform/windows/ReplacementParts.h"
#include "platform/windows/UniqueHandle.h"
#include "platform/windows/Win32.h"

// After <windows.h>, which it needs.
#include <aclapi.h>

namespace dbrefresh {

namespace {

// Where a file is: its volume and its number on it.
struct FileNumber {
  DWORD volume;
  DWORD high;
  DWORD low;
  bool operator==(const FileNumber&) const = default;
};

FileNumber NumberOf(const BY_HANDLE_FILE_INFORMATION& information) {
  return {information.dwVolumeSerialNumber, information.nFileIndexHigh, information.nFileIndexLow};
}

// The entries of a folder whose names match a pattern, one after the other.
class FileSearch {
 public:
  FileSearch(const std::wstring& pattern, WIN32_FIND_DATAW& found) noexcept
      : handle_(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                   nullptr, 0)) {}
  ~FileSearch() {
    if (handle_ != INVALID_HANDLE_VALUE) ::FindClose(handle_);
  }
  FileSearch(const FileSearch&) = delete;
  FileSearch& operator=(const FileSearch&) = delete;

  bool FoundAny() const noexcept { return handle_ != INVALID_HANDLE_VALUE; }
  bool Next(WIN32_FIND_DATAW& found) noexcept { return ::FindNextFileW(handle_, &found) != FALSE; }

 private:
  HANDLE handle_;
};

// The files that the symbolic links in some folders (each ending in "\\") lead to, looked for
// only once asked about.
class LinkTargets {
 public:
  explicit LinkTargets(std::vector<std::wstring> folders) : folders_(std::move(folders)) {}

  bool Contains(const FileNumber& file) {
    if (!listed_) List();
    return std::find(targets_.begin(), targets_.end(), file) != targets_.end();
  }

 private:
  void List() {
    listed_ = true;
    for (const std::wstring& folder : folders_) {
      WIN32_FIND_DATAW found{};
      FileSearch search(folder + L"*", found);
      if (!search.FoundAny()) continue;
      do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) continue;
        const UniqueHandle target(
            ::CreateFileW((folder + found.cFileName).c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        BY_HANDLE_FILE_INFORMATION information{};
        if (target.IsOpen() && ::GetFileInformationByHandle(target.Get(), &information)) {
          targets_.push_back(NumberOf(information));
        }
      } while (search.Next(found));
    }
  }

  std::vector<std::wstring> folders_;
  bool listed_ = false;
  std::vector<FileNumber> targets_;
};

// Whether `file` belongs to the user running: its owner is the user, or the owner that the
// user's new files get (for an administrator, the Administrators group).
bool OwnedByThisUser(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::unique_ptr<void, HLOCAL(WINAPI*)(HLOCAL)> held(descriptor, ::LocalFree);
  HANDLE token_handle = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token_handle)) return false;
  const UniqueHandle token(token_handle);
  // Room for the largest SID there is, and the structure around it.
  alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(TOKEN_OWNER) unsigned char new_files_owner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (::GetTokenInformation(token.Get(), TokenUser, user, sizeof user, &size) &&
      ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
    return true;
  }
  return ::GetTokenInformation(token.Get(), TokenOwner, new_files_owner, sizeof new_files_owner,
                               &size) &&
         ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(new_files_owner)->Owner);
}

// Removes the file at `path` if it is a leftover that nobody holds open.
void RemoveIfLeftOver(const std::wstring& path, LinkTargets& link_targets) {
  // Shared with nobody, and the link itself if it is one.
  const UniqueHandle file(::CreateFileW(path.c_str(), DELETE | READ_CONTROL | FILE_READ_ATTRIBUTES,
                                        0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                        nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!file.IsOpen() || !::GetFileInformationByHandle(file.Get(), &information) ||
      (information.dwFileAttributes & kTemporaryMark) != kTemporaryMark ||
      (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
          0 ||
      information.nNumberOfLinks != 1 || !OwnedByThisUser(file.Get()) ||
      link_targets.Contains(NumberOf(information))) {
    return;
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes the leftovers beside `target_name` in `folder`, which the data file's path leads to
// from `data_folder` (both ending in "\\"). Whatever cannot be removed stays.
void RemoveLeftTemporaryFiles(const std::wstring& folder, std::wstring_view target_name,
                              const std::wstring& data_folder) {
  LinkTargets link_targets({data_folder, folder});
  WIN32_FIND_DATAW found{};
  FileSearch search(folder + HiddenNamePrefix(target_name, kLongestName) + L"*", found);
  if (!search.FoundAny()) return;
  do {
    if ((found.dwFileAttributes & kTemporaryMark) == kTemporaryMark &&
        IsHiddenNameOf(std::wstring_view(found.cFileName), target_name, kLongestName)) {
      RemoveIfLeftOver(folder + found.cFileName, link_targets);
    }
  } while (search.Next(found));
}

}  // namespace

void RemoveLeftovers(Destination& destination) {
  const Destination::Found& found = destination.found();
  RemoveLeftTemporaryFiles(found.folder, found.name, found.data_folder);
}

}  // namespace dbrefresh
