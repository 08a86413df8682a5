#pragma once
// Replaces a file as a whole. The new content goes to a temporary file in the folder of the
// file (the folder of its final target, if it is a symbolic link), is flushed to disk (fsync)
// and then renamed over the file: until Commit() succeeds the file stays exactly as it was
// (in the one case below where it is rewritten in place: until Commit() is called), and the
// temporary file never outlives this object.
//
// Where the file system allows, the temporary file is anonymous (O_TMPFILE): it has no name
// until Commit() links it under a hidden random name just before the rename. Otherwise it has
// such a name from the start. While it has a name it is recorded for the handlers of
// InstallInterruptCleanup(), which remove it when a signal ends the process. Only one
// AtomicFile at a time may hold a named temporary file: a second one fails (EBUSY) instead.
//
// A new file gets mode 0666 less the umask (or what the folder's default ACL gives). A
// replaced file keeps its owner, group, mode and POSIX access ACL; other extended attributes
// are not carried over. Where they cannot be carried over (the process may not give the new
// file the old owner or group, or cannot set the mode or ACL), or the file has more than one
// hard link, the file is rewritten in place instead, so that it stays the same file for its
// other names and users. Write() then appends to a spool, an anonymous file (O_TMPFILE) in the
// file's folder or, where that cannot be made (a folder the process may not write, a file
// system without O_TMPFILE), in $TMPDIR (else /tmp); there, without O_TMPFILE, it is made
// with a name and unlinked at once. Only Commit() changes the file: it truncates it, copies
// the spool into it and flushes it. So a failed Write() or an AtomicFile destroyed without
// Commit() leaves the file as it was; only a failure inside Commit() can leave it cut short.
// The choice is made in the constructor, before anything of the file is changed.
#include <memory>
#include <string>
#include <string_view>

namespace dbrefresh {

class AtomicFile {
 public:
  enum class Form {
    // An anonymous temporary file where the file system can make one, else a named one.
    kAnonymousWherePossible,
    // A named temporary file from the start, as on file systems without O_TMPFILE; for an
    // in-place rewrite, the spool made in $TMPDIR with a name. For tests, which check that
    // both forms give the same file.
    kNamed,
  };

  // Checks that `path` may be replaced and creates the temporary file. A symbolic link at
  // `path` stays a link: its final target is what gets replaced. Raises EInOutError
  // ("ファイル "<full path>" を作成できません。<system text>") when the folder cannot take
  // the temporary file (for an in-place rewrite: when no spool can be made, with the error of
  // the last attempt) or the existing file is not a regular file, has no write bit in its
  // mode (which stops root too) or may not be written by this process. Nothing of the file
  // has been changed when it raises.
  explicit AtomicFile(const std::string& path, Form form = Form::kAnonymousWherePossible);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends to the new content. Raises EWriteError (also when a file-size limit is reached,
  // provided SIGXFSZ is ignored).
  void Write(std::string_view bytes);
  // Flushes the new content to disk and puts it in place of the file (rewritten in place: the
  // spool copied into it, then it flushed). Raises EWriteError.
  void Commit();

  ~AtomicFile();

 private:
  class Impl;  // the system's way of doing it
  std::unique_ptr<Impl> impl_;
};

}  // namespace dbrefresh
