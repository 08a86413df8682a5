#include "platform/linux/OpenSslMemory.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace dbrefresh {
namespace {

// A transfer and its handshake run on one thread: the count is that thread's.
thread_local std::uint64_t shortages = 0;

void* Allocate(std::size_t size, const char*, int) {
  void* memory = std::malloc(size);
  if (memory == nullptr && size != 0) ++shortages;
  return memory;
}

void* Reallocate(void* memory, std::size_t size, const char*, int) {
  void* moved = std::realloc(memory, size);
  if (moved == nullptr && size != 0) ++shortages;
  return moved;
}

void Free(void* memory, const char*, int) { std::free(memory); }

}  // namespace

bool CountOpenSslMemoryShortages() noexcept {
  static const bool counted = CRYPTO_set_mem_functions(&Allocate, &Reallocate, &Free) == 1;
  return counted;
}

std::uint64_t OpenSslMemoryShortagesOnThisThread() noexcept { return shortages; }

}  // namespace dbrefresh
