#pragma once
// The vector types the text kernels are written over: one per instruction set, each with the
// same operations, so that a kernel is written once (a .inc file) and compiled for every set by
// text/ForEachInstructionSet.inc. For the kernels' own files: it brings in the x86 intrinsics.
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "text/InstructionSet.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define DBREFRESH_SIMD 1
#include <immintrin.h>
#else
#define DBREFRESH_SIMD 0
#endif

// Code between these is compiled for one set; CpuCanRun checks that the CPU has what they name.
#define DBREFRESH_BEGIN_SSSE3 _Pragma("GCC push_options") _Pragma("GCC target(\"ssse3,popcnt\")")
#define DBREFRESH_BEGIN_AVX2 _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,popcnt\")")
#define DBREFRESH_END_TARGET _Pragma("GCC pop_options")

namespace dbrefresh::simd {

// Of a kernel's versions, the one for `set`; `plain` when the CPU cannot run `set`.
template <typename Function>
Function Pick(InstructionSet set, std::type_identity_t<Function> plain, Function ssse3,
              Function avx2) noexcept {
  if (!CpuCanRun(set)) return plain;
  switch (set) {
    case InstructionSet::kSsse3:
      return ssse3;
    case InstructionSet::kAvx2:
      return avx2;
    case InstructionSet::kPlain:
      break;
  }
  return plain;
}

#if DBREFRESH_SIMD

// Shuffles, unpacking, packing and byte shifts across vectors work within each 16-byte lane of
// a vector, as the instructions do; the other operations work on the whole vector. Tables are
// 16 bytes aligned to 16.
DBREFRESH_BEGIN_SSSE3
struct Ssse3 {
  using V = __m128i;
  static constexpr std::ptrdiff_t kWidth = 16;
  static constexpr int kLanes = 1;
  // A vector of one lane, for work done 16 bytes at a time in any set.
  using Lane = Ssse3;

  static V Load(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
  static void Store(void* p, V v) { _mm_storeu_si128(static_cast<V*>(p), v); }
  // The table in every lane.
  static V Broadcast(const void* table) { return _mm_load_si128(static_cast<const V*>(table)); }
  // A table for each lane.
  static V LoadLanes(const void* const (&tables)[kLanes]) { return Broadcast(tables[0]); }
  // Stores the 16 bytes of lane `lane`.
  static void StoreLane(void* p, V v, int /*lane*/) { Store(p, v); }
  static V Splat8(std::uint8_t c) { return _mm_set1_epi8(static_cast<char>(c)); }
  static V Splat16(std::uint16_t c) { return _mm_set1_epi16(static_cast<short>(c)); }
  // Eight 16-bit values, the first lowest.
  static V Words(std::uint16_t w0, std::uint16_t w1, std::uint16_t w2, std::uint16_t w3,
                 std::uint16_t w4, std::uint16_t w5, std::uint16_t w6, std::uint16_t w7) {
    V v = _mm_cvtsi32_si128(w0);
    v = _mm_insert_epi16(v, w1, 1);
    v = _mm_insert_epi16(v, w2, 2);
    v = _mm_insert_epi16(v, w3, 3);
    v = _mm_insert_epi16(v, w4, 4);
    v = _mm_insert_epi16(v, w5, 5);
    v = _mm_insert_epi16(v, w6, 6);
    return _mm_insert_epi16(v, w7, 7);
  }
  static V Zero() { return _mm_setzero_si128(); }

  static V And(V a, V b) { return _mm_and_si128(a, b); }
  static V Or(V a, V b) { return _mm_or_si128(a, b); }
  static V Xor(V a, V b) { return _mm_xor_si128(a, b); }
  // `a` where `mask` is all ones, else `b`.
  static V Select(V mask, V a, V b) { return Or(And(mask, a), _mm_andnot_si128(mask, b)); }

  // Bytes as unsigned, wrapping; saturating at 0; the smaller.
  static V Subtract8(V a, V b) { return _mm_sub_epi8(a, b); }
  static V SubtractSaturated8(V a, V b) { return _mm_subs_epu8(a, b); }
  static V Min8(V a, V b) { return _mm_min_epu8(a, b); }
  // Comparisons give all ones where true; greater and less take the values as signed.
  static V Equal8(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  static V Equal16(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  static V Greater8(V a, V b) { return _mm_cmpgt_epi8(a, b); }
  static V Greater16(V a, V b) { return _mm_cmpgt_epi16(a, b); }
  static V Less16(V a, V b) { return _mm_cmplt_epi16(a, b); }
  template <int kBits>
  static V ShiftLeft16(V v) {
    return _mm_slli_epi16(v, kBits);
  }
  template <int kBits>
  static V ShiftRight16(V v) {
    return _mm_srli_epi16(v, kBits);
  }

  // The bytes of the low (high) halves of a lane's `a` and `b`, interleaved.
  static V UnpackLow8(V a, V b) { return _mm_unpacklo_epi8(a, b); }
  static V UnpackHigh8(V a, V b) { return _mm_unpackhi_epi8(a, b); }
  // Unsigned bytes times signed weights, each pair added into 16 bits.
  static V MultiplyAddPairs(V bytes, V weights) { return _mm_maddubs_epi16(bytes, weights); }
  // The 16-bit values of `a` then `b` as signed bytes, saturated.
  static V PackSigned16(V a, V b) { return _mm_packs_epi16(a, b); }
  // The byte of `table` that each byte's low four bits pick; zero where its high bit is set.
  static V Shuffle(V table, V indexes) { return _mm_shuffle_epi8(table, indexes); }
  // Each byte's Nth predecessor: the last N bytes of the vector before, then this one's.
  template <int N>
  static V Before(V v, V previous) {
    return _mm_alignr_epi8(v, previous, 16 - N);
  }

  // The high bit of each byte, the first byte's lowest.
  static std::uint64_t ByteMask(V v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); }
  static bool IsZero(V v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, Zero())) == 0xFFFF; }
};
DBREFRESH_END_TARGET

DBREFRESH_BEGIN_AVX2
struct Avx2 {
  using V = __m256i;
  static constexpr std::ptrdiff_t kWidth = 32;
  static constexpr int kLanes = 2;
  using Lane = Ssse3;

  static V Load(const void* p) { return _mm256_loadu_si256(static_cast<const V*>(p)); }
  static void Store(void* p, V v) { _mm256_storeu_si256(static_cast<V*>(p), v); }
  static V Broadcast(const void* table) {
    return _mm256_broadcastsi128_si256(Lane::Broadcast(table));
  }
  static V LoadLanes(const void* const (&tables)[kLanes]) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(Lane::Broadcast(tables[0])),
                                   Lane::Broadcast(tables[1]), 1);
  }
  static void StoreLane(void* p, V v, int lane) {
    Lane::Store(p, lane ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v));
  }
  static V Splat8(std::uint8_t c) { return _mm256_set1_epi8(static_cast<char>(c)); }
  static V Splat16(std::uint16_t c) { return _mm256_set1_epi16(static_cast<short>(c)); }
  static V Zero() { return _mm256_setzero_si256(); }

  static V And(V a, V b) { return _mm256_and_si256(a, b); }
  static V Or(V a, V b) { return _mm256_or_si256(a, b); }
  static V Xor(V a, V b) { return _mm256_xor_si256(a, b); }
  static V Select(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }

  static V Subtract8(V a, V b) { return _mm256_sub_epi8(a, b); }
  static V SubtractSaturated8(V a, V b) { return _mm256_subs_epu8(a, b); }
  static V Min8(V a, V b) { return _mm256_min_epu8(a, b); }
  static V Equal8(V a, V b) { return _mm256_cmpeq_epi8(a, b); }
  static V Equal16(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V Greater8(V a, V b) { return _mm256_cmpgt_epi8(a, b); }
  static V Greater16(V a, V b) { return _mm256_cmpgt_epi16(a, b); }
  static V Less16(V a, V b) { return _mm256_cmpgt_epi16(b, a); }
  template <int kBits>
  static V ShiftLeft16(V v) {
    return _mm256_slli_epi16(v, kBits);
  }
  template <int kBits>
  static V ShiftRight16(V v) {
    return _mm256_srli_epi16(v, kBits);
  }

  static V UnpackLow8(V a, V b) { return _mm256_unpacklo_epi8(a, b); }
  static V UnpackHigh8(V a, V b) { return _mm256_unpackhi_epi8(a, b); }
  static V MultiplyAddPairs(V bytes, V weights) { return _mm256_maddubs_epi16(bytes, weights); }
  static V PackSigned16(V a, V b) { return _mm256_packs_epi16(a, b); }
  static V Shuffle(V table, V indexes) { return _mm256_shuffle_epi8(table, indexes); }
  // alignr works within each lane, so the bytes before each lane come first: the upper lane of
  // the vector before, then the lower lane of this one.
  template <int N>
  static V Before(V v, V previous) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(previous, v, 0x21), 16 - N);
  }

  static std::uint64_t ByteMask(V v) { return static_cast<unsigned>(_mm256_movemask_epi8(v)); }
  static bool IsZero(V v) { return _mm256_testz_si256(v, v) != 0; }
};
DBREFRESH_END_TARGET

// The version of kernel function `name`, compiled by ForEachInstructionSet.inc, for `set`;
// `plain` when the CPU cannot run `set`.
#define DBREFRESH_KERNEL_FOR(set, plain, name) \
  ::dbrefresh::simd::Pick<decltype(&ssse3::name)>(set, plain, &ssse3::name, &avx2::name)

#else

#define DBREFRESH_KERNEL_FOR(set, plain, name) ((void)(set), plain)

#endif

}  // namespace dbrefresh::simd
