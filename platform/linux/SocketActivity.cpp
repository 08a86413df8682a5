#include "platform/linux/SocketActivity.h"

#include <arpa/inet.h>
#include <linux/tcp.h>  // struct tcp_info with tcpi_bytes_received (glibc's copy lacks it)
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <new>

namespace dbrefresh {
namespace {

std::mutex opened_sockets_mutex;
// Numbers only, at most one per descriptor number: one that was closed and given to something
// else no longer matches any connection's addresses.
std::vector<int> opened_sockets;

// Whether `address` is the numeric `ip` and `port`.
bool IsAddress(const sockaddr_storage& address, std::string_view ip, int port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* host = nullptr;
  int own_port = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    host = &v4.sin_addr;
    own_port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    host = &v6.sin6_addr;
    own_port = ntohs(v6.sin6_port);
  } else {
    return false;
  }
  return own_port == port &&
         ::inet_ntop(address.ss_family, host, text.data(), text.size()) != nullptr &&
         ip == text.data();
}

}  // namespace

void RememberOpenedSocket(int socket) noexcept {
  const std::lock_guard<std::mutex> hold(opened_sockets_mutex);
  if (std::find(opened_sockets.begin(), opened_sockets.end(), socket) != opened_sockets.end()) {
    return;
  }
  try {
    opened_sockets.push_back(socket);
  } catch (const std::bad_alloc&) {
    // Not found again later: for that connection, the HTTP library's own rule stands.
  }
}

int FindOpenedSocket(std::string_view local_ip, int local_port, std::string_view peer_ip,
                     int peer_port) {
  const std::lock_guard<std::mutex> hold(opened_sockets_mutex);
  for (const int socket : opened_sockets) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
        ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
        IsAddress(local, local_ip, local_port) && IsAddress(peer, peer_ip, peer_port)) {
      return socket;
    }
  }
  return -1;
}

std::optional<SocketActivity::Received> SocketActivity::ReceivedSoFar(int socket) noexcept {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  constexpr std::size_t kBytesEnd =
      offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
  constexpr std::size_t kSegmentsEnd =
      offsetof(tcp_info, tcpi_data_segs_in) + sizeof info.tcpi_data_segs_in;
  if (length < kBytesEnd) return std::nullopt;
  Received received{info.tcpi_bytes_received, std::nullopt};
  if (length >= kSegmentsEnd) received.data_segments = info.tcpi_data_segs_in;
  return received;
}

bool SocketActivity::BytesArrived(std::span<const int> sockets) {
  bool arrived = false;
  for (const int socket : sockets) {
    // Where the system does not count, the HTTP library's own reports still restart the clock.
    const std::optional<Received> received = ReceivedSoFar(socket);
    if (!received) continue;
    const auto known = std::find_if(watched_.begin(), watched_.end(),
                                    [socket](const Watched& w) { return w.socket == socket; });
    if (known == watched_.end()) {
      watched_.push_back({socket, received->bytes});
    } else if (known->bytes_received != received->bytes) {
      // A count that went down is a new connection under a number that was let go.
      known->bytes_received = received->bytes;
      arrived = true;
    }
  }
  return arrived;
}

}  // namespace dbrefresh
