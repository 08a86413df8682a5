#pragma once
// Replaces a file as a whole. Until Commit() the file stays exactly as it was; nothing of what
// this object makes outlives it. It takes one of two ways, chosen in the constructor before
// anything of the file is changed (platform/AtomicFile.cpp):
//
// - Renamed, where it can: the new content goes to a temporary file beside the file, is flushed
//   to disk and renamed over the file in one step. Atomic: after any failure, a kill or a power
//   cut the file is the old one or the new one, whole.
// - Rewritten in place, where a new file would not be the same file: one with other names
//   (hard links), a folder that refuses a new file next to a file that may be written, and on
//   Linux a file whose owner, group, mode or ACL the new file cannot take. The new content waits
//   in a spool; only Commit() changes the file, interrupts held, and it puts the old content
//   back after any failure that it reports. Old or new, except for a process killed outright
//   (kill -9) or a power cut inside Commit()'s copy, which can leave the file cut.
//
// While the temporary file has a name it is recorded for the handlers of
// InstallInterruptCleanup(), which remove it when an interrupt ends the process. Only one
// AtomicFile at a time may hold a named temporary file: a second one fails (EInOutError, with
// the system's text for "busy") instead. The temporary file bears a mark that the tool alone
// gives it, and stays open until it is in place; the constructor removes, beside the file,
// only what a killed run of the tool left: a marked file of the tool's temporary names with
// one link, the user's own, no link's target, that no run holds (platform/<system>/
// LeftoverFiles.cpp).
//
// What each system does beyond this (anonymous temporary files, owners, modes and links on
// Linux; attributes on Windows) is told in its parts, platform/<system>/Destination.cpp and the
// files beside it (platform/FileReplacement.h).
#include <memory>
#include <string>
#include <string_view>

namespace dbrefresh {

class AtomicFile {
 public:
  enum class Form {
    // An anonymous temporary file where the system can make one, else a named one.
    kAnonymousWherePossible,
    // A named temporary file from the start, as where the system cannot make an anonymous
    // one. For tests, which check that both forms give the same file. On Windows, where every
    // temporary file has a name, both forms are the same.
    kNamed,
  };

  // Checks that `path` may be replaced and creates the temporary file. Raises EInOutError
  // ("ファイル "<full path>" を作成できません。<system text>") when the folder cannot take
  // the temporary file (unless the existing file may be written: it is then rewritten in
  // place), or the existing file is not a regular file, is read-only (which stops
  // an administrator too; on Windows also hidden or system), may not be written by this
  // process or (Windows) is held open by another. Nothing of the file has been changed when
  // it raises.
  explicit AtomicFile(const std::string& path, Form form = Form::kAnonymousWherePossible);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends to the new content. Raises EWriteError (on Linux also when a file-size limit is
  // reached, provided SIGXFSZ is ignored).
  void Write(std::string_view bytes);
  // Flushes the new content to disk and puts it in place of the file. Raises EWriteError.
  void Commit();

  ~AtomicFile();

 private:
  class Impl;  // the way chosen, with its parts
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbrefresh
