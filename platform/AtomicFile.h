#pragma once
// Replaces a file as a whole: the new content goes to a temporary file beside it, which is
// flushed to disk and then renamed over the file. Until Commit() succeeds the file stays
// exactly as it was, and the temporary file never outlives this object.
#include <string>
#include <string_view>

#include "platform/FileDescriptor.h"

namespace dbrefresh {

class AtomicFile {
 public:
  // Checks that `path` may be replaced and creates the temporary file. A symbolic link at
  // `path` stays a link: its final target is what gets replaced. Raises EInOutError
  // ("ファイル "<full path>" を作成できません。<system text>") when the folder cannot take
  // the temporary file or the existing file is not a regular file, has no write bit in its
  // mode (which stops root too) or may not be written by this process.
  explicit AtomicFile(const std::string& path);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends to the new content. Raises EWriteError.
  void Write(std::string_view bytes);
  // Flushes the new content to disk and puts it in place of the file. Raises EWriteError.
  void Commit();

 private:
  // The temporary file's name in its folder; removes it unless released.
  class TemporaryEntry {
   public:
    TemporaryEntry() noexcept = default;
    TemporaryEntry(int folder, std::string name) noexcept;
    TemporaryEntry(TemporaryEntry&& other) noexcept;
    TemporaryEntry& operator=(TemporaryEntry&& other) noexcept;
    ~TemporaryEntry();
    const std::string& Name() const noexcept { return name_; }
    void Release() noexcept { folder_ = -1; }

   private:
    void Remove() noexcept;
    int folder_ = -1;
    std::string name_;
  };

  // Declared in this order so that they go in reverse: the file is closed, then its name
  // removed, then the folder closed.
  FileDescriptor folder_;
  std::string target_name_;
  TemporaryEntry temporary_;
  FileDescriptor file_;
};

}  // namespace dbrefresh
