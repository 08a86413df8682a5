#include "platform/linux/SocketActivity.h"

#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_received (glibc's copy lacks it)
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace dbrefresh {

void SocketActivity::Closed(int socket) noexcept {
  std::erase_if(sockets_, [socket](const Watched& watched) { return watched.socket == socket; });
}

bool SocketActivity::BytesArrived() noexcept {
  bool arrived = false;
  for (Watched& watched : sockets_) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(watched.socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    constexpr std::size_t kCounterEnd =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    // Kernels before 4.1 do not count; the HTTP library's own reports still restart the clock.
    if (length < kCounterEnd) continue;
    if (info.tcpi_bytes_received > watched.bytes_received) {
      watched.bytes_received = info.tcpi_bytes_received;
      arrived = true;
    }
  }
  return arrived;
}

}  // namespace dbrefresh
