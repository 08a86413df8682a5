/*
 * Starts a program with pipes on its standard streams, gathers what it writes, and reaps it. The
 * constructor uses posix_spawn, or ForkAndExec when an option needs work between fork and exec,
 * and keeps the parent's pipe ends. Output moves only while Collect runs, which WaitForStdout and
 * WaitForExit call in short slices. An unset status_ means the child has not been reaped, and
 * signalling, killing and the /proc reads depend on that.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace dbrefresh::test {
namespace {

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The -1 marks the stream as closed for the other methods and makes a second call harmless.
  fd = -1;
}

void MakePipe(int fds[2]) {
  // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
  // stdin open and never see end of file. The dup2 copies lack the flag, so the standard streams
  // survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// The signals whose default action a child starts with.
void DefaultSignals(sigset_t& signals) {
  sigemptyset(&signals);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal_number);
}

// posix_spawn cannot set resource limits, change the user or hide folders: fork, and between fork
// and exec only calls that are safe there. Returns 0 or the errno of a failed fork; a failed exec
// ends the child with 127.
int ForkAndExec(const ChildOptions& options, int in, int out, int err, char* const* argv,
                pid_t& pid) {
  const char* directory =
      options.working_directory.empty() ? nullptr : options.working_directory.c_str();
  const pid_t forked = ::fork();
  if (forked < 0) return errno;
  if (forked > 0) {
    pid = forked;
    return 0;
  }
  const int stdin_fd =
      options.stdin_mode == StdinMode::kDevNull ? ::open("/dev/null", O_RDONLY) : in;
  if (stdin_fd < 0 || ::dup2(stdin_fd, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
      ::dup2(err, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  if (directory != nullptr && ::chdir(directory) != 0) ::_exit(127);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal_number, SIG_DFL);
  // Runs after the defaults are set, so that a signal in both lists ends up ignored.
  for (const int signal_number : options.ignored_signals) ::signal(signal_number, SIG_IGN);
  for (const auto& [resource, limit] : options.resource_limits) {
    const rlimit value{limit, limit};
    if (::setrlimit(resource, &value) != 0) ::_exit(127);
  }
  if (!options.hidden_folders.empty()) {
    // Private propagation keeps the mounts below from spreading back to the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(127);
    }
    for (const std::string& folder : options.hidden_folders) {
      if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV, "size=4k") !=
          0) {
        ::_exit(127);
      }
    }
  }
  // The user goes last: without root the groups could no longer be changed, nor the folders above
  // mounted.
  if (options.run_as && (::setgroups(0, nullptr) != 0 || ::setgid(options.run_as->second) != 0 ||
                         ::setuid(options.run_as->first) != 0)) {
    ::_exit(127);
  }
  ::execve(options.program.c_str(), argv, environ);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const ChildOptions& options) {
  int in[2], out[2], err[2];
  MakePipe(in);
  MakePipe(out);
  MakePipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdin_mode == StdinMode::kDevNull) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  std::vector<std::string> args{options.program};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete first and outlive the spawn.
  // Program "/bin/echo" with argument "hi" gives "/bin/echo", "hi", nullptr.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  DefaultSignals(defaults);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  // Both ways return 0 or an error number. After ForkAndExec, a failed setup step or exec shows
  // only later, as exit status 127.
  const int spawned = options.resource_limits.empty() && options.ignored_signals.empty() &&
                              !options.run_as && options.hidden_folders.empty()
                          ? ::posix_spawn(&pid_, options.program.c_str(), &actions, &attributes,
                                          argv.data(), environ)
                          : ForkAndExec(options, in[0], out[1], err[1], argv.data(), pid_);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The child's ends are closed here by now; a write end left open in this process would keep
  // Collect from ever seeing end of file.
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  stderr_fd_ = err[0];
  if (options.stdout_reader_gone) CloseFd(stdout_fd_);
  if (options.stdin_mode == StdinMode::kDevNull) CloseFd(stdin_fd_);
  // The destructor does not run when a constructor throws, so the descriptors are closed by hand.
  if (spawned != 0) {
    pid_ = -1;
    CloseFd(stdin_fd_);
    CloseFd(stdout_fd_);
    CloseFd(stderr_fd_);
    throw std::runtime_error("cannot start " + options.program + ": " + std::strerror(spawned));
  }
}

ChildProcess::~ChildProcess() {
  // A reaped pid may already belong to another process, so only an unreaped child is killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  CloseFd(stdin_fd_);
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

// Waits up to `limit` for either stream, then reads each ready one once, at most 4096 bytes. An
// output of 10000 bytes therefore takes at least three calls.
void ChildProcess::Collect(std::chrono::milliseconds limit) {
  pollfd fds[2];
  int count = 0;
  if (stdout_fd_ >= 0) fds[count++] = {stdout_fd_, POLLIN, 0};
  if (stderr_fd_ >= 0) fds[count++] = {stderr_fd_, POLLIN, 0};
  // With both streams closed this is a plain sleep, which keeps WaitForExit from spinning.
  if (count == 0) {
    ::poll(nullptr, 0, static_cast<int>(limit.count()));
    return;
  }
  if (::poll(fds, count, static_cast<int>(limit.count())) <= 0) return;
  for (int i = 0; i < count; ++i) {
    // A closed write end can show as POLLHUP without POLLIN; the read then returns 0 and the
    // stream is closed.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    const bool is_stdout = fds[i].fd == stdout_fd_;
    if (n > 0) {
      (is_stdout ? stdout_ : stderr_).append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      CloseFd(is_stdout ? stdout_fd_ : stderr_fd_);
    }
  }
}

bool ChildProcess::WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (stdout_.find(needle) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stdout_fd_ < 0) return stdout_.find(needle) != std::string::npos;
    Collect(std::min(left, std::chrono::milliseconds(50)));
  }
  return true;
}

void ChildProcess::WriteStdin(const std::string& bytes) {
  if (stdin_fd_ < 0) return;
  // The child may have gone already; a broken pipe here is not the test's failure.
  struct sigaction ignore {
  }, previous{};
  // With SIGPIPE ignored, write fails with an error instead of ending this process. The setting is
  // process-wide, so it is restored right after.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  [[maybe_unused]] const ssize_t written = ::write(stdin_fd_, bytes.data(), bytes.size());
  ::sigaction(SIGPIPE, &previous, nullptr);
}

void ChildProcess::CloseStdin() { CloseFd(stdin_fd_); }

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = status;
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // status_ stays unset, so a later call can go on waiting.
    if (left.count() <= 0) return std::nullopt;
    // Draining while waiting matters: a child blocked on a full pipe would never exit.
    Collect(std::min(left, std::chrono::milliseconds(20)));
  }
  // Whatever is still in the pipes belongs to the finished run.
  for (int i = 0; i < 1000 && (stdout_fd_ >= 0 || stderr_fd_ >= 0); ++i) {
    // A grandchild that inherited the pipes can hold them open after the child's end, so the
    // rounds are bounded: 1000 of 20 ms, about 20 seconds, on top of `limit`.
    Collect(std::chrono::milliseconds(20));
  }
  return status_;
}

long ChildProcess::PeakMemoryKib() const { return StatusFigureKib("VmHWM:"); }

long ChildProcess::PeakAddressSpaceKib() const { return StatusFigureKib("VmPeak:"); }

long ChildProcess::StatusFigureKib(const std::string& field) const {
  const std::string value = StatusField(field);
  // stol stops at the unit, so "5120 kB" gives 5120.
  return value.empty() ? -1 : std::stol(value);
}

std::string ChildProcess::StatusField(const std::string& field) const {
  if (pid_ <= 0 || status_) return "";
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  for (int lines = 0; lines < 200 && std::getline(status, line); ++lines) {
    // Matches only at the start of the line. For "VmHWM:", the line "VmHWM:   5120 kB" yields
    // "5120 kB".
    if (line.rfind(field, 0) == 0) {
      const size_t value = line.find_first_not_of(" \t", field.size());
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

std::string ReadToEnd(int fd) {
  std::string text;
  char chunk[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t received = ::read(fd, chunk, sizeof chunk);
    // End of file and a read error both stop here, keeping what came before.
    if (received <= 0) break;
    text.append(chunk, static_cast<size_t>(received));
  }
  return text;
}

ChildResult RunToEnd(ChildOptions options, std::chrono::milliseconds limit) {
  options.stdin_mode = StdinMode::kDevNull;
  ChildProcess child(options);
  ChildResult result;
  const std::optional<int> status = child.WaitForExit(limit);
  // A child ended by a signal or still running leaves exit_code at -1; the latter is killed when
  // `child` goes out of scope.
  if (status && WIFEXITED(*status)) result.exit_code = WEXITSTATUS(*status);
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

}  // namespace dbrefresh::test
