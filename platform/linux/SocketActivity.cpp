#include "platform/linux/SocketActivity.h"

#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_received (glibc's copy lacks it)
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

namespace dbrefresh {

bool SocketActivity::BytesArrived(std::span<const int> sockets) {
  bool arrived = false;
  for (const int socket : sockets) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) continue;
    constexpr std::size_t kCounterEnd =
        offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    // Kernels before 4.1 do not count; the HTTP library's own reports still restart the clock.
    if (length < kCounterEnd) continue;
    const auto known = std::find_if(watched_.begin(), watched_.end(),
                                    [socket](const Watched& w) { return w.socket == socket; });
    if (known == watched_.end()) {
      watched_.push_back({socket, info.tcpi_bytes_received});
    } else if (known->bytes_received != info.tcpi_bytes_received) {
      // A count that went down is a new connection under a number that was let go.
      known->bytes_received = info.tcpi_bytes_received;
      arrived = true;
    }
  }
  return arrived;
}

}  // namespace dbrefresh
