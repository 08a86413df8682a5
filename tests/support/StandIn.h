#pragma once
// Runs the local stand-in of the spreadsheet service (tests/standin/standin.py serve) for the
// length of a test: started in the constructor, which waits (bounded) until it listens;
// stopped and reaped in the destructor. See standin.py for the paths it serves.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace dbrefresh::test {

struct StandInOptions {
  int port = 0;             // 0: any free port
  std::string sheets_file;  // --sheets (JSON, re-read on every request); empty: none
  std::string log_file;     // --log; empty: a temporary file of the StandIn's own
  int lifetime_seconds = 600;
  // The main listener asks for a client certificate and goes on without one.
  bool ask_client_certificate = false;
};

// One request as the stand-in logged it.
struct LoggedRequest {
  std::string host;      // the Host header's name, without the port: "127.0.0.1", "localhost"
  int port = 0;          // the listener's port
  std::string listener;  // "main", "wrong-host", "untrusted", "expired", "client-cert", "plain"
  int connection = 0;    // the connection's number, in the order the stand-in accepted them
  std::string method;
  std::string target;   // the request target as received, e.g. "/echo?x=1"
  std::string version;  // "HTTP/1.1"
  std::string tls;      // the connection's TLS version, "TLSv1.3" or "TLSv1.2"; empty: plain
  std::vector<std::pair<std::string, std::string>> headers;  // as received (repeats joined)

  bool HasHeader(std::string_view name) const;
  // The value of a header, the name compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
};

// The listeners of one stand-in.
// kMain: the service (server.pem, both host names); kWrongHost, kUntrusted, kExpired: TLS with
// a certificate that must be refused; kClientCert: demands a client certificate; kPlain: plain
// HTTP, also a loopback-only proxy; kSilent: accepts and never answers. See standin.py.
enum class Listener { kMain, kWrongHost, kUntrusted, kExpired, kClientCert, kPlain, kSilent };

// Constructing one also adds 127.0.0.1 and localhost to no_proxy and NO_PROXY in this
// process's environment (inherited by the processes it starts), so that requests to the
// stand-in go straight to it whatever proxy the environment names.
class StandIn {
 public:
  explicit StandIn(StandInOptions options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int Port() const noexcept { return Port(Listener::kMain); }
  int Port(Listener listener) const noexcept;

  // "https://<host>:<port><path>" ("http://" for kPlain); host is "127.0.0.1" or "localhost",
  // path_and_query starts with "/".
  std::string Url(std::string_view host, std::string_view path_and_query,
                  Listener listener = Listener::kMain) const;

  // The test certificate authority that clients trust (DBREFRESH_TEST_CA_DIR/ca.pem).
  static std::string CaFile();
  // The text of one of the test certificates (PEM), such as "ca.pem" or "untrusted-ca.pem".
  static std::string Certificate(std::string_view name);

  // Every request logged so far, in order.
  std::vector<LoggedRequest> Requests() const;
  // Waits (bounded) until at least `count` requests have been logged, then returns them all.
  std::vector<LoggedRequest> WaitForRequests(
      size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  const std::string& LogFile() const noexcept { return log_file_; }

 private:
  void Stop() noexcept;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;  // the child's standard input: closing it stops the child
  std::map<Listener, int> ports_;
  std::string log_file_;
  bool own_log_ = false;
};

// Parses one line of the stand-in's request log. Throws std::runtime_error on bad input.
LoggedRequest ParseLoggedRequest(std::string_view json_line);

}  // namespace dbrefresh::test
