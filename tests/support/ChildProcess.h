#pragma once
// Runs a program with pipes on its standard streams, for tests of the tool as users see it.
// The child starts with the default action for SIGINT, SIGTERM and SIGHUP, whatever this
// process ignores (a test run started in the background or under nohup).
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dbrefresh::test {

enum class StdinMode { kPipe, kDevNull };

struct ChildOptions {
  std::string program;
  std::vector<std::string> arguments;  // after argv[0]
  std::string working_directory;       // empty: the test's own
  StdinMode stdin_mode = StdinMode::kPipe;
  // Close the read end of the standard output pipe before the child writes, so that every
  // write to it fails with a broken pipe.
  bool stdout_reader_gone = false;
  // Limits set in the child before it starts the program: {RLIMIT_AS, bytes}, ...
  std::vector<std::pair<int, rlim_t>> resource_limits;
  // Signals the program starts with ignored, for a program that cannot ignore them itself
  // (an ignored signal stays ignored across exec).
  std::vector<int> ignored_signals;
  // Runs the program as this user and group, with no supplementary groups (needs root).
  std::optional<std::pair<uid_t, gid_t>> run_as;
  // Folders the program finds empty: it runs in a mount namespace of its own with an empty,
  // read-only file system over each (needs root). Nothing else sees a change.
  std::vector<std::string> hidden_folders;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();  // kills and reaps a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Collects output until standard output holds `needle` or the time is up; true if it does.
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds limit);
  void WriteStdin(const std::string& bytes);
  void CloseStdin();
  // Sends `signal_number` to the child while it runs.
  void Signal(int signal_number);
  // The exit status (as from waitpid) once the child has ended within `limit`, collecting its
  // output meanwhile; nothing if it is still running.
  std::optional<int> WaitForExit(std::chrono::milliseconds limit);

  // The most memory the running child has held at once since it started its program (its
  // resident set's high-water mark, VmHWM); -1 once it has ended. The figure of the exit
  // status (ru_maxrss) would not do: it also counts the memory of this process at the start.
  long PeakMemoryKib() const;
  // The most address space the running child has held at once (VmPeak); -1 once it has ended.
  long PeakAddressSpaceKib() const;
  // A line's value from /proc/<pid>/status of the running child, such as "SigCgt:"; empty
  // once it has ended or when there is no such line.
  std::string StatusField(const std::string& field) const;
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }

 private:
  void Collect(std::chrono::milliseconds limit);
  // A figure in kB from /proc/<pid>/status, such as "VmHWM:"; -1 when there is none.
  long StatusFigureKib(const std::string& field) const;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
  std::string stdout_;
  std::string stderr_;
};

// Reads `fd` to its end (bounded: at most 64 reads of 4 KiB) and returns what it read.
std::string ReadToEnd(int fd);

// Runs to the end (at most `limit`) with standard input at end of file.
struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};
ChildResult RunToEnd(ChildOptions options, std::chrono::milliseconds limit);

}  // namespace dbrefresh::test
