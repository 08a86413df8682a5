#include "tests/support/StandIn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/AsciiText.h"
#include "tests/support/Utf8Text.h"

namespace dbrefresh::test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds the whole wait for the child's announcement, not each read.
constexpr auto kStartLimit = std::chrono::seconds(60);
// How long the child has to exit after SIGTERM before SIGKILL follows.
constexpr auto kStopLimit = std::chrono::seconds(5);

// Requests to the stand-in go straight to loopback, whatever proxy the environment names.
void BypassProxyForLoopback() {
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    const char* current = std::getenv(variable);
    std::string value = current != nullptr ? current : "";
    // A lone asterisk already exempts every host, and appending names to it would change its
    // meaning.
    if (value == "*") continue;
    for (const char* host : {"127.0.0.1", "localhost"}) {
      // Commas around both the list and the name make this a match of whole entries: "mylocalhost"
      // does not count as "localhost".
      if (("," + value + ",").find(std::string(",") + host + ",") == std::string::npos) {
        if (!value.empty()) value += ',';
        value += host;
      }
    }
    setenv(variable, value.c_str(), 1);
  }
}

// Maps a name the child announces to its enumerator. An unknown name throws, so a listener added
// to the script must be added here too.
Listener ListenerNamed(std::string_view name) {
  if (name == "main") return Listener::kMain;
  if (name == "wrong-host") return Listener::kWrongHost;
  if (name == "untrusted") return Listener::kUntrusted;
  if (name == "expired") return Listener::kExpired;
  if (name == "client-cert") return Listener::kClientCert;
  if (name == "plain") return Listener::kPlain;
  if (name == "silent") return Listener::kSilent;
  throw std::runtime_error("stand-in: unknown listener " + std::string(name));
}

// Just enough JSON for the request log: objects, arrays, strings, numbers, literals.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Calls on_member with each key once the colon has been read. The callback must consume exactly
  // one value, by reading or skipping it, because the next thing expected is a comma or the
  // closing brace.
  template <typename OnMember>
  void ReadObject(OnMember on_member) {
    Expect('{');
    SkipSpace();
    if (Peek() == '}') {
      ++at_;
      return;
    }
    for (;;) {
      SkipSpace();
      std::string key = ReadString();
      Expect(':');
      on_member(key, *this);
      SkipSpace();
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      Expect('}');
      return;
    }
  }

  // Returns the string with its escapes resolved; input that ends before the closing quote throws
  // through Next.
  std::string ReadString() {
    SkipSpace();
    Expect('"');
    std::string out;
    for (;;) {
      const char c = Next();
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      const char escaped = Next();
      switch (escaped) {
        case '"':
        case '\\':
        case '/':
          out += escaped;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = ReadHex4();
          if (code >= 0xD800 && code <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
            at_ += 2;
            const unsigned low = ReadHex4();
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          out += EncodeUtf8(code);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
  }

  // Takes the longest run of characters a number can contain and leaves the conversion to stod.
  // Callers that want an integer cast the result.
  double ReadNumber() {
    SkipSpace();
    const size_t start = at_;
    while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) != nullptr) ++at_;
    if (start == at_) Fail("number expected");
    return std::stod(std::string(text_.substr(start, at_ - start)));
  }

  // Steps over one value of whatever kind, recursing into objects and arrays, so that keys the
  // caller does not know leave the reader at the right place.
  void SkipValue() {
    SkipSpace();
    const char c = Peek();
    if (c == '"') {
      ReadString();
    } else if (c == '{') {
      ReadObject([](const std::string&, JsonReader& reader) { reader.SkipValue(); });
    } else if (c == '[') {
      ++at_;
      SkipSpace();
      if (Peek() == ']') {
        ++at_;
        return;
      }
      for (;;) {
        SkipValue();
        SkipSpace();
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect(']');
        return;
      }
    } else if (text_.substr(at_, 4) == "true" || text_.substr(at_, 4) == "null") {
      at_ += 4;
    } else if (text_.substr(at_, 5) == "false") {
      at_ += 5;
    } else {
      ReadNumber();
    }
  }

  void SkipSpace() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }

 private:
  [[noreturn]] void Fail(const char* what) const {
    throw std::runtime_error(std::string("request log: ") + what + " in: " + std::string(text_));
  }
  // Gives a null character at the end of the text, so callers can compare without a bounds check;
  // the Expect or Next that follows reports the end.
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  char Next() {
    if (at_ >= text_.size()) Fail("unexpected end");
    return text_[at_++];
  }
  // Skips white space first, so callers need not do so before punctuation.
  void Expect(char c) {
    SkipSpace();
    if (Next() != c) Fail("unexpected character");
  }
  // Each digit shifts the earlier ones up four bits: "00e9" gives 0xE9.
  unsigned ReadHex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = Next();
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= static_cast<unsigned>(c - 'A' + 10);
      else
        Fail("bad \\u escape");
    }
    return value;
  }

  std::string_view text_;
  // Index of the next unread character; it only moves forward.
  size_t at_ = 0;
};

}  // namespace

// Tells a header sent with an empty value from one that is absent, which Header cannot.
bool LoggedRequest::HasHeader(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoringAsciiCase(header.first, name)) return true;
  }
  return false;
}

std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& header : headers) {
    if (EqualsIgnoringAsciiCase(header.first, name)) return header.second;
  }
  return {};
}

// Keys may come in any order. Unknown ones are skipped, and missing ones leave the field at its
// default.
LoggedRequest ParseLoggedRequest(std::string_view json_line) {
  LoggedRequest request;
  JsonReader reader(json_line);
  reader.ReadObject([&](const std::string& key, JsonReader& value) {
    if (key == "host")
      request.host = value.ReadString();
    else if (key == "port")
      request.port = static_cast<int>(value.ReadNumber());
    else if (key == "listener")
      request.listener = value.ReadString();
    else if (key == "connection")
      request.connection = static_cast<int>(value.ReadNumber());
    else if (key == "method")
      request.method = value.ReadString();
    else if (key == "target")
      request.target = value.ReadString();
    else if (key == "version")
      request.version = value.ReadString();
    else if (key == "tls")
      request.tls = value.ReadString();
    else if (key == "headers") {
      value.ReadObject([&](const std::string& name, JsonReader& header) {
        request.headers.emplace_back(name, header.ReadString());
      });
    } else {
      value.SkipValue();
    }
  });
  return request;
}

StandIn::StandIn(StandInOptions options) {
  // Done before the fork, so that the child inherits the changed variables as well.
  BypassProxyForLoopback();
  log_file_ = options.log_file;
  if (log_file_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/dbrefresh-standin-XXXXXX.log";
    // The 4 is the length of ".log", which mkstemps leaves in place while it replaces the six X
    // characters before it.
    const int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) throw std::runtime_error("stand-in: cannot create a log file: " + pattern);
    close(fd);
    log_file_ = pattern;
    own_log_ = true;
  }

  std::vector<std::string> args = {DBREFRESH_PYTHON,
                                   DBREFRESH_STANDIN_SCRIPT,
                                   "serve",
                                   "--certs",
                                   DBREFRESH_TEST_CA_DIR,
                                   "--port",
                                   std::to_string(options.port),
                                   "--log",
                                   log_file_,
                                   "--lifetime",
                                   std::to_string(options.lifetime_seconds)};
  if (!options.sheets_file.empty()) {
    args.push_back("--sheets");
    args.push_back(options.sheets_file);
  }
  if (options.ask_client_certificate) args.push_back("--ask-client-certificate");
  // These pointers refer to the strings in args, which must not change from here on. The array is
  // built before the fork because allocating memory is not async-signal-safe.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int to_child[2];
  int from_child[2];
  // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of the
  // write end would keep the child from seeing end of file.
  if (pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("stand-in: pipe failed");
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    throw std::runtime_error("stand-in: pipe failed");
  }
  pid_ = fork();
  if (pid_ == 0) {
    // The child: only async-signal-safe calls until exec.
    // Its standard input is a pipe whose only writer is this process: when this process
    // closes it or dies, the stand-in sees end of file and stops.
    dup2(to_child[0], STDIN_FILENO);
    // The copies made by dup2 do not carry the close-on-exec flag, so they survive the exec.
    dup2(from_child[1], STDOUT_FILENO);
    // Nothing else of this process's (sockets, pipes) goes along.
    if (close_range(3, ~0U, 0) != 0) {
      // Reached when close_range fails, for example on a kernel without it; covers descriptors 3
      // to 4095.
      for (int fd = 3; fd < 4096; ++fd) close(fd);
    }
    // The signal mask survives exec. If the calling thread had SIGTERM blocked, the child would
    // inherit that and not react to the one Stop sends.
    sigset_t no_signals;
    sigemptyset(&no_signals);
    sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit runs no exit handlers and flushes no stdio buffers
    // copied from the parent; the parent then sees end of file and reports a failed start.
    _exit(127);
  }
  close(to_child[0]);
  // While the parent held this write end, a child that died early would not show up as end of file
  // below.
  close(from_child[1]);
  if (pid_ < 0) {
    close(to_child[1]);
    close(from_child[0]);
    throw std::runtime_error("stand-in: fork failed");
  }
  stdin_fd_ = to_child[1];

  // Wait for "READY <port>", the "LISTENER <name> <port>" lines and "END".
  std::string output;
  bool ended = false;
  const auto deadline = Clock::now() + kStartLimit;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd waiting{from_child[0], POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[512];
    const ssize_t got = read(from_child[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the child closed its output, usually by exiting, before it sent END.
    if (got <= 0) break;
    output.append(buffer, static_cast<size_t>(got));
    size_t line_end;
    // One read may bring several lines or part of one. With "READY 80" and then "81\n", nothing is
    // parsed until the line feed arrives, and the port is 8081.
    while ((line_end = output.find('\n')) != std::string::npos) {
      const std::string line = output.substr(0, line_end);
      output.erase(0, line_end + 1);
      std::istringstream words(line);
      std::string word;
      words >> word;
      if (word == "READY") {
        int port = 0;
        words >> port;
        ports_[Listener::kMain] = port;
      } else if (word == "LISTENER") {
        std::string name;
        int port = 0;
        words >> name >> port;
        ports_[ListenerNamed(name)] = port;
      } else if (word == "END") {
        ended = true;
      }
    }
  }
  close(from_child[0]);
  // The count is tested first, so the lookup with [] does not insert an entry.
  if (!ended || ports_.count(Listener::kMain) == 0 || ports_[Listener::kMain] <= 0) {
    // The destructor does not run for an object whose constructor throws, so the child and the log
    // file are cleaned up here.
    Stop();
    throw std::runtime_error("stand-in did not start (port " + std::to_string(options.port) +
                             "); see its standard error above");
  }
}

StandIn::~StandIn() { Stop(); }

// Ends the child and waits for it, then removes a log file of the object's own. Each step resets
// its member, so a second call does nothing.
void StandIn::Stop() noexcept {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopLimit;
    bool reaped = false;
    while (!reaped) {
      const pid_t done = waitpid(pid_, nullptr, WNOHANG);
      // An error other than an interruption, such as no such child, means there is nothing left to
      // wait for.
      if (done == pid_ || (done < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait has no time limit; it repeats only when
      // a signal interrupts it.
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
  }
  if (own_log_) {
    // Comes after the child has been waited for, so it is no longer writing there. A log file
    // named by the caller is kept.
    unlink(log_file_.c_str());
    own_log_ = false;
  }
}

// Gives 0 for a listener the child did not announce.
int StandIn::Port(Listener listener) const noexcept {
  const auto found = ports_.find(listener);
  return found == ports_.end() ? 0 : found->second;
}

std::string StandIn::Url(std::string_view host, std::string_view path_and_query,
                         Listener listener) const {
  std::string url = listener == Listener::kPlain ? "http://" : "https://";
  url += host;
  url += ':';
  url += std::to_string(Port(listener));
  url += path_and_query;
  return url;
}

std::string StandIn::CaFile() { return std::string(DBREFRESH_TEST_CA_DIR) + "/ca.pem"; }

std::string StandIn::Certificate(std::string_view name) {
  const std::string path = std::string(DBREFRESH_TEST_CA_DIR) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // An unopened file and an empty one both throw, so a test does not go on with an empty
  // certificate.
  if (!in || text.str().empty()) throw std::runtime_error("cannot read " + path);
  return text.str();
}

// Parses the whole log again from its start, so the result also holds requests returned by earlier
// calls. A log that cannot be opened gives an empty list.
std::vector<LoggedRequest> StandIn::Requests() const {
  std::vector<LoggedRequest> requests;
  std::ifstream log(log_file_, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  size_t start = 0;
  size_t end;
  while ((end = content.find('\n', start)) != std::string::npos) {
    // Only complete lines: a line being written has no line feed yet.
    const std::string_view line(content.data() + start, end - start);
    if (!line.empty()) requests.push_back(ParseLoggedRequest(line));
    start = end + 1;
  }
  return requests;
}

// On timeout this returns what there is, which may be fewer than count, so callers must check the
// size. The log is read before the clock is checked, so even a zero limit reads it once.
std::vector<LoggedRequest> StandIn::WaitForRequests(size_t count,
                                                    std::chrono::milliseconds limit) const {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::vector<LoggedRequest> requests = Requests();
    if (requests.size() >= count || Clock::now() >= deadline) return requests;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace dbrefresh::test
