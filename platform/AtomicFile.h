#pragma once
// Replaces a file as a whole; atomic only where it renames. The new content goes to a temporary
// file in the folder of the file, is flushed to disk and then renamed over the file: until
// Commit() succeeds the file stays exactly as it was, and the temporary file never outlives
// this object. Where the file is rewritten in place instead (a folder that refuses a new file;
// on Linux also to keep a file's identity: see the implementations), the rewrite is not
// atomic: the file stays as it was until Commit(), which leaves the old content or the new one
// after any failure that it reports; only a process killed outright or a power cut inside
// Commit()'s copy can leave the file cut.
//
// While the temporary file has a name it is recorded for the handlers of
// InstallInterruptCleanup(), which remove it when an interrupt ends the process. Only one
// AtomicFile at a time may hold a named temporary file: a second one fails (EInOutError, with
// the system's text for "busy") instead. The temporary file bears a mark that the tool alone
// gives it, and stays open until it is in place; the constructor removes, beside the file,
// only what a killed run of the tool left: a marked file of the tool's temporary names with
// one link, the user's own, no link's target, that no run holds (see the implementations).
//
// What each system does beyond this (anonymous temporary files, owners, modes and links on
// Linux; attributes on Windows) is told in its implementation.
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
  class Impl;  // the system's way of doing it
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbrefresh
