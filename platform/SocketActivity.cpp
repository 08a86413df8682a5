#include "platform/SocketActivity.h"

#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_received (glibc's copy lacks it)
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace dbrefresh {
namespace {
// The kernel's number for a connected socket in tcpi_state (TCP_ESTABLISHED, which only
// glibc's own <netinet/tcp.h> names, and that header cannot stand beside <linux/tcp.h>).
constexpr unsigned kTcpEstablished = 1;
}  // namespace

void SocketActivity::Closed(int socket) noexcept {
  std::erase_if(sockets_, [socket](const Watched& watched) { return watched.socket == socket; });
}

SocketActivity::Observation SocketActivity::Look() noexcept {
  Observation observation;
  for (Watched& watched : sockets_) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(watched.socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    if (info.tcpi_state == kTcpEstablished) observation.connected = true;
    constexpr std::size_t kCounterEnd =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    // Kernels before 4.1 do not count; the HTTP library's own reports still restart the clock.
    if (length < kCounterEnd) continue;
    if (info.tcpi_bytes_received > watched.bytes_received) {
      watched.bytes_received = info.tcpi_bytes_received;
      observation.bytes_arrived = true;
    }
  }
  return observation;
}

}  // namespace dbrefresh
