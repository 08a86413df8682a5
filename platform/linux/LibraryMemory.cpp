#include "platform/linux/LibraryMemory.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

namespace dbrefresh {
namespace {

// A transfer, its handshake and the lookup of a numeric address run on one thread: the count is
// that thread's. The allocations that start the thread libcurl looks a name up on are made here
// too; what fails on that thread, or a thread the system cannot start, is not counted.
thread_local std::uint64_t shortages = 0;

void* Allocate(std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr && size != 0) ++shortages;
  return memory;
}

void Free(void* memory) { std::free(memory); }

void* Reallocate(void* memory, std::size_t size) {
  void* moved = std::realloc(memory, size);
  if (moved == nullptr && size != 0) ++shortages;
  return moved;
}

void* AllocateZeroed(std::size_t count, std::size_t size) {
  void* memory = std::calloc(count, size);
  if (memory == nullptr && count != 0 && size != 0) ++shortages;
  return memory;
}

char* Duplicate(const char* text) {
  const std::size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(Allocate(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

void* OpenSslAllocate(std::size_t size, const char*, int) { return Allocate(size); }
void* OpenSslReallocate(void* memory, std::size_t size, const char*, int) {
  return Reallocate(memory, size);
}
void OpenSslFree(void* memory, const char*, int) { Free(memory); }

}  // namespace

bool CountOpenSslMemoryShortages() noexcept {
  static const bool counted =
      CRYPTO_set_mem_functions(&OpenSslAllocate, &OpenSslReallocate, &OpenSslFree) == 1;
  return counted;
}

int InitialiseCurlCountingMemoryShortages(long flags) noexcept {
  return curl_global_init_mem(flags, &Allocate, &Free, &Reallocate, &Duplicate,
                              &AllocateZeroed);
}

std::uint64_t LibraryMemoryShortagesOnThisThread() noexcept { return shortages; }

}  // namespace dbrefresh
