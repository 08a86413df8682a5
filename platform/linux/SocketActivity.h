#pragma once
// Watches the TCP connections that a transfer waits on for bytes that arrive, whether or not
// the HTTP library has read them yet, so that a silence is measured from the last byte the
// system received: a status line sent one byte at a time is a slow answer, not a silent one.
// Only the sockets the transfer waits on count: a connection kept idle from an earlier answer
// may receive bytes (its server ending it) that say nothing about the exchange under way.
// Also keeps the numbers of the sockets opened, to find a reused connection's socket again.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dbrefresh {

class SocketActivity {
 public:
  // A new exchange: forgets every socket.
  void Reset() noexcept { watched_.clear(); }

  // Whether bytes have arrived on any of `sockets` since the last look at it. A socket not
  // looked at since the reset counts from the bytes it has received so far.
  bool BytesArrived(std::span<const int> sockets);

  // What the TCP connection of `socket` has received so far, as the system counts it: bytes
  // (the end of the peer's stream, FIN, counts as one) and the segments that carried data
  // (counted from kernel 4.6 on). None where the system does not count bytes (kernels before
  // 4.1, a socket that is not TCP).
  struct Received {
    unsigned long long bytes = 0;
    std::optional<unsigned> data_segments;
  };
  static std::optional<Received> ReceivedSoFar(int socket) noexcept;

 private:
  struct Watched {
    int socket;
    unsigned long long bytes_received;
  };
  std::vector<Watched> watched_;
};

// The sockets that the process opened for its connections, found again by their addresses: for
// a connection it reuses, libcurl tells the addresses, not the socket.
void RememberOpenedSocket(int socket) noexcept;
// The socket among those remembered whose open connection runs between these addresses
// (numeric, as inet_ntop writes them); -1 when there is none.
int FindOpenedSocket(std::string_view local_ip, int local_port, std::string_view peer_ip,
                     int peer_port);

}  // namespace dbrefresh
