#pragma once
// What a libcurl transport keeps between its exchanges: the library's set-up, once per process;
// the handles of one transport; and the pool of connections that the transports of a run share.
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/HttpClientSettings.h"

namespace dbrefresh {

class SessionFailure {};  // thrown while the handles are being set up

// libcurl's global state, set up once per process, from whichever thread comes first.
void EnsureCurlInitialised();

// A set-up step of libcurl's that failed: for want of memory when libcurl says so, or when an
// allocation of libcurl's or OpenSSL's failed on this thread since `shortages` were counted.
[[noreturn]] void FailSetUp(std::uint64_t shortages, bool out_of_memory = false);

// Sole owner of a transport's libcurl handles: the easy handle, the multi handle that drives it
// and the list of request headers it points to.
class CurlHandles {
 public:
  CurlHandles();

  CURL* Easy() const noexcept { return easy_.get(); }
  CURLM* Multi() const noexcept { return multi_.get(); }
  curl_slist* RequestHeaders() const noexcept { return request_headers_.get(); }

  // The easy handle attached to the multi handle for one transfer; detached (which closes the
  // connection of an unfinished transfer) when it ends.
  class Attachment {
   public:
    explicit Attachment(const CurlHandles& handles) noexcept
        : handles_(curl_multi_add_handle(handles.Multi(), handles.Easy()) == CURLM_OK ? &handles
                                                                                      : nullptr) {}
    ~Attachment() {
      if (handles_ != nullptr) curl_multi_remove_handle(handles_->Multi(), handles_->Easy());
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    explicit operator bool() const noexcept { return handles_ != nullptr; }

   private:
    const CurlHandles* handles_;
  };
  Attachment Attach() const noexcept { return Attachment(*this); }

 private:
  struct EasyCleanup {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
  };
  struct MultiCleanup {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
  };
  struct ListCleanup {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
  };
  // Declared so that they go in this order: the multi handle before the easy handle it drove.
  std::unique_ptr<curl_slist, ListCleanup> request_headers_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
};

class CurlHttpTransport;

// Where OpenSSL's callbacks for a connection find the transport that uses it. A pooled
// connection outlives the transport that opened it, so its TLS objects point here and not at
// a transport: a route lives as long as every connection that may point to it (the pool's or
// the transport's own), and leads nowhere once its transport is gone.
struct TlsRoute {
  CurlHttpTransport* transport = nullptr;
};
// libcurl's share interface: open connections, TLS sessions and name lookups, never cookies.
class CurlConnectionPool final : public HttpConnectionPool {
 public:
  CurlConnectionPool();

  CURLSH* Share() const noexcept { return share_.get(); }

  // A route for a new transport, kept until the pool goes.
  TlsRoute& NewRoute() {
    const std::lock_guard<std::mutex> hold(routes_mutex_);
    return routes_.emplace_back();
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlConnectionPool*>(user)->Mutex(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlConnectionPool*>(user)->Mutex(data).unlock();
  }
  std::mutex& Mutex(curl_lock_data data) noexcept {
    const auto index = static_cast<std::size_t>(data);
    return locks_[index < locks_.size() ? index : 0];
  }

  struct ShareCleanup {
    void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
  };
  // Declared so that they go in this order: the share, whose cleanup closes the pooled
  // connections, before the routes and locks that it may still use.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex routes_mutex_;
  std::deque<TlsRoute> routes_;  // stable addresses
  std::unique_ptr<CURLSH, ShareCleanup> share_;
};

}  // namespace dbrefresh
