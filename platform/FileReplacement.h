#pragma once
// The parts that AtomicFile (platform/AtomicFile.cpp) puts together to replace a file. Each
// system gives them in files of the same names under platform/<system>/:
//   Destination.cpp     the file to replace: links followed, the checks, the facts the choice reads
//   TemporaryFile.cpp   the new file beside it: made marked and locked, flushed, renamed over it
//   LeftoverFiles.cpp   what killed runs left of their temporary files, and how they are told
//   FileIdentity.cpp    what the new file takes over from the file it replaces
//   InPlaceRewrite.cpp  the spool, and the copy over the file that leaves it old or new
#include <memory>
#include <string>
#include <string_view>

#include "platform/AtomicFile.h"

namespace dbrefresh {

// Raises EInOutError: "ファイル "<full path>" を作成できません。" and the system's text for
// `system_error` (errno on Linux, GetLastError() on Windows).
[[noreturn]] void RefuseCreation(const std::string& path, int system_error);
// Raises EWriteError "ストリームへの書き込みエラー".
[[noreturn]] void FailWrite();

// The file to replace, as it was found and checked: a path that is a symbolic link leads to the
// file it ends at, and that file is the one replaced (the link stays).
class Destination {
 public:
  struct Found;  // what the system holds of it: its folder, its name, the file open or not

  // Follows the links and checks that the file may be replaced; raises RefuseCreation() where
  // it may not (AtomicFile.h says when). Nothing is changed.
  explicit Destination(const std::string& path);
  ~Destination();
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  const std::string& Path() const noexcept { return path_; }  // as given, for messages
  bool Exists() const noexcept { return exists_; }
  // The file has more than one name (hard links): a new file under one of them would part it
  // from the others.
  bool HasOtherNames() const noexcept { return has_other_names_; }
  Found& found() noexcept { return *found_; }

 private:
  std::string path_;
  bool exists_ = false;
  bool has_other_names_ = false;
  std::unique_ptr<Found> found_;
};

// Removes, beside the destination, what killed runs of the tool left of their temporary files
// for it, and nothing else; whatever stands in the way leaves them.
void RemoveLeftovers(Destination& destination);

// The new content in a file of its own beside the destination, from its making until it is
// renamed over the destination; removed if it never is.
class TemporaryFile {
 public:
  struct Open;  // the system's handle of it and what goes with it

  // Makes it beside `destination`. From the moment anyone else could find it (on Linux an
  // anonymous file only once it is named, in RenameOver()) it bears the tool's mark, is held by
  // this run and is recorded for the interrupt cleanup. None, with the system's error in
  // `refused`, where the folder does not take it. Where no file could even be tried (no random
  // name to be had, another temporary file recorded) it may raise RefuseCreation() instead.
  static std::unique_ptr<TemporaryFile> Make(Destination& destination, AtomicFile::Form form,
                                             int& refused);
  explicit TemporaryFile(std::unique_ptr<Open> open);
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void Write(std::string_view bytes);  // raises FailWrite()
  void Flush();                        // to disk; raises FailWrite()
  // Puts it in the destination's place in one step; raises FailWrite(). Still open after it.
  void RenameOver(Destination& destination);
  // Closes it once in place; raises FailWrite() when the close reports a failure.
  void Close();
  Open& open() noexcept { return *open_; }

 private:
  std::unique_ptr<Open> open_;
};

// Whether the error a temporary file was refused with is the folder's refusal for want of
// permission, which an in-place rewrite of a file that may be written gets around.
bool RefusedByTheFolder(int refused) noexcept;

// Gives `file` what the destination keeps when it is replaced; false where that cannot be
// done, and the destination is then rewritten in place instead.
bool CarryIdentity(Destination& destination, TemporaryFile& file);

// The destination rewritten in place: the new content waits in a spool until Commit() copies
// it over the file.
class InPlaceRewrite {
 public:
  struct Spool;  // the spool, and what else the copy needs

  // Makes the spool (and opens the file where the system does it now); raises RefuseCreation().
  InPlaceRewrite(Destination& destination, AtomicFile::Form form);
  ~InPlaceRewrite();
  InPlaceRewrite(const InPlaceRewrite&) = delete;
  InPlaceRewrite& operator=(const InPlaceRewrite&) = delete;

  void Write(std::string_view bytes);  // raises FailWrite()
  // Copies the new content over the file, cuts it to its size and flushes it, interrupts held;
  // where any of that fails, puts the old content back and raises FailWrite().
  void Commit(Destination& destination);

 private:
  std::unique_ptr<Spool> spool_;
};

}  // namespace dbrefresh
