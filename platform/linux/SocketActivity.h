#pragma once
// Watches the TCP connections of one transfer for bytes that arrive, whether or not the HTTP
// library has read them yet, so that a silence is measured from the last byte the system
// received: a status line sent one byte at a time is a slow answer, not a silent one.
#include <vector>

namespace dbrefresh {

class SocketActivity {
 public:
  // A socket the transfer opened (before it connects) and one it closed.
  void Opened(int socket) { sockets_.push_back({socket, 0}); }
  void Closed(int socket) noexcept;

  // Whether more bytes have arrived, on any of the sockets, than at the last look.
  bool BytesArrived() noexcept;

 private:
  struct Watched {
    int socket;
    unsigned long long bytes_received;
  };
  std::vector<Watched> sockets_;
};

}  // namespace dbrefresh
