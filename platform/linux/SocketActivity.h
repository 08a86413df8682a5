#pragma once
// Watches the TCP connections that a transfer waits on for bytes that arrive, whether or not
// the HTTP library has read them yet, so that a silence is measured from the last byte the
// system received: a status line sent one byte at a time is a slow answer, not a silent one.
// Only the sockets the transfer waits on count: a connection kept idle from an earlier answer
// may receive bytes (its server ending it) that say nothing about the exchange under way.
#include <span>
#include <vector>

namespace dbrefresh {

class SocketActivity {
 public:
  // A new exchange: forgets every socket.
  void Reset() noexcept { watched_.clear(); }

  // Whether bytes have arrived on any of `sockets` since the last look at it. A socket not
  // looked at since the reset counts from the bytes it has received so far.
  bool BytesArrived(std::span<const int> sockets);

 private:
  struct Watched {
    int socket;
    unsigned long long bytes_received;
  };
  std::vector<Watched> watched_;
};

}  // namespace dbrefresh
