#include "platform/linux/CurlSession.h"

#include <cerrno>
#include <new>

#include "platform/linux/LibraryMemory.h"

namespace dbrefresh {

void EnsureCurlInitialised() {
  static const CURLcode result = [] {
    // Before libcurl sets OpenSSL up: OpenSSL's first allocation.
    CountOpenSslMemoryShortages();
    return static_cast<CURLcode>(InitialiseCurlCountingMemoryShortages(CURL_GLOBAL_DEFAULT));
  }();
  if (result == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  if (result != CURLE_OK) throw SessionFailure();
}

[[noreturn]] void FailSetUp(std::uint64_t shortages, bool out_of_memory) {
  if (out_of_memory || LibraryMemoryShortagesOnThisThread() != shortages) throw std::bad_alloc();
  throw SessionFailure();
}

CurlHandles::CurlHandles() {
  EnsureCurlInitialised();
  // A handle that libcurl could not make for want of memory is memory running out.
  const std::uint64_t shortages = LibraryMemoryShortagesOnThisThread();
  errno = 0;
  easy_.reset(curl_easy_init());
  multi_.reset(curl_multi_init());
  if (!easy_ || !multi_) FailSetUp(shortages, errno == ENOMEM);
  request_headers_.reset(curl_slist_append(nullptr, "Accept:"));
  if (!request_headers_) throw std::bad_alloc();
}

CurlConnectionPool::CurlConnectionPool() {
  EnsureCurlInitialised();
  const std::uint64_t shortages = LibraryMemoryShortagesOnThisThread();
  share_.reset(curl_share_init());
  if (!share_) FailSetUp(shortages);
  for (const curl_lock_data data :
       {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
    const CURLSHcode shared = curl_share_setopt(share_.get(), CURLSHOPT_SHARE, data);
    if (shared != CURLSHE_OK) FailSetUp(shortages, shared == CURLSHE_NOMEM);
  }
  if (curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlConnectionPool::Lock) !=
          CURLSHE_OK ||
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlConnectionPool::Unlock) !=
          CURLSHE_OK ||
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, static_cast<void*>(this)) !=
          CURLSHE_OK) {
    throw SessionFailure();
  }
}

}  // namespace dbrefresh
