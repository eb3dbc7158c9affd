/*
 * Computes BLAKE3 hashes over a binary tree of 1024-byte chunks. Hasher::update hashes input chunk
 * by chunk or, when enough is buffered, as aligned power-of-two subtrees through hash_many, which
 * spreads equal-length inputs across the widest SIMD kernel allowed. Each finished chunk or
 * subtree half is pushed onto a stack of chaining values, and merge_cv_stack folds it into
 * parents. finalize_xof folds what is left into a root Output whose compressions give any number
 * of output bytes. The kernel is detected once and can be lowered with use_kernel.
 */
#include "base/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "base/blake3_kernels.hpp"

namespace zelk::blake3 {

using detail::kChunkEnd;
using detail::kChunkStart;
using detail::kParent;
using detail::kIv;
using detail::kRoot;
using detail::kSchedule;
using detail::ManyArgs;

namespace {

// Kept as a std::array so it can be copied into key_ whole.
constexpr std::array<std::uint32_t, 8> kIvArray = {kIv[0], kIv[1], kIv[2], kIv[3], kIv[4], kIv[5], kIv[6], kIv[7]};
// Subtrees hashed in one go hold at most this many chunks, so their
// chaining values fit on the stack.
constexpr std::size_t kMaxSubtreeChunks = 64;

// Little-endian word reads and writes, whatever the host byte order.
std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = std::rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = std::rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = std::rotr(v[b] ^ v[c], 7);
}

// The whole 16-word state after compressing one block.
void compress(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
              std::uint8_t flags, std::uint32_t out[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  // Counter split into low and high words; block length and flags fill the last two.
  std::uint32_t v[16] = {cv[0],   cv[1],   cv[2],   cv[3],
                         cv[4],   cv[5],   cv[6],   cv[7],
                         kIv[0],  kIv[1],  kIv[2],  kIv[3],
                         static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32), block_len, flags};
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  // The first eight words are the chaining value; the last eight extend the output for root bytes.
  for (int i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
}

void compress_cv(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len, std::uint64_t counter,
                 std::uint8_t flags) {
  std::uint32_t out[16];
  compress(cv, block, block_len, counter, flags, out);
  std::memcpy(cv, out, 32);
}

void hash_one(const ManyArgs& args, const std::uint8_t* input, std::uint64_t counter, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, args.key, 32);
  // For a one-block input, the start flag here and the end flag below both land on the same
  // compression.
  std::uint8_t flags = args.flags | args.flags_start;
  for (std::size_t b = 0; b < args.blocks; ++b) {
    if (b + 1 == args.blocks) flags |= args.flags_end;
    compress_cv(cv, input + 64 * b, 64, counter, flags);
    flags = args.flags;
  }
  for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
}

Kernel detect_kernel() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return Kernel::Avx512;
  if (__builtin_cpu_supports("avx2")) return Kernel::Avx2;
  if (__builtin_cpu_supports("sse4.1")) return Kernel::Sse41;
#endif
  return Kernel::Portable;
}

std::atomic<Kernel>& kernel_cell() {
  // Starts at the detected best kernel on first use.
  static std::atomic<Kernel> cell{best_kernel()};
  return cell;
}

// Hashes `count` inputs of equal length, as many lanes at once as the kernel
// allows; lane i's counter is counter + i when the counter advances.
void hash_many(const std::uint8_t* const* inputs, std::size_t count, ManyArgs args, std::uint8_t* out) {
  // Relies on the Kernel enumerators being ordered from narrowest to widest.
  const Kernel kernel = active_kernel();
#if defined(__x86_64__) || defined(__i386__)
  // Each wider kernel handles what it can, and narrower kernels take the rest; for example 27
  // inputs under AVX-512 go 16, then 8, then 3 through hash_one.
  if (kernel == Kernel::Avx512) {
    while (count >= 16) {
      args.inputs = inputs;
      detail::hash16_avx512(args, out);
      inputs += 16, count -= 16, out += 16 * 32;
      if (args.increment_counter) args.counter += 16;
    }
  }
  if (kernel >= Kernel::Avx2) {
    while (count >= 8) {
      args.inputs = inputs;
      detail::hash8_avx2(args, out);
      inputs += 8, count -= 8, out += 8 * 32;
      if (args.increment_counter) args.counter += 8;
    }
  }
  if (kernel != Kernel::Portable) {
    while (count >= 4) {
      args.inputs = inputs;
      detail::hash4_sse41(args, out);
      inputs += 4, count -= 4, out += 4 * 32;
      if (args.increment_counter) args.counter += 4;
    }
  }
#endif
  for (std::size_t i = 0; i < count; ++i) {
    hash_one(args, inputs[i], args.counter, out + 32 * i);
    if (args.increment_counter) args.counter += 1;
  }
}

// The two child chaining values at the top of a subtree of `chunks` whole
// chunks (a power of two, at least 2) that starts at chunk `counter`.
void subtree_children(const std::uint8_t* input, std::size_t chunks, const std::uint32_t* key, std::uint64_t counter,
                      std::uint8_t out[64]) {
  std::uint8_t cvs[kMaxSubtreeChunks * 32];
  const std::uint8_t* inputs[kMaxSubtreeChunks];
  for (std::size_t i = 0; i < chunks; ++i) inputs[i] = input + i * kChunkLen;
  hash_many(inputs, chunks,
            ManyArgs{nullptr, kChunkLen / kBlockLen, key, counter, true, 0, kChunkStart, kChunkEnd}, cvs);
  // Parent levels, each pair of chaining values being one 64-byte block.
  for (std::size_t n = chunks; n > 2; n /= 2) {
    for (std::size_t i = 0; i < n / 2; ++i) inputs[i] = cvs + 64 * i;
    // Written to a separate buffer because inputs point into cvs.
    std::uint8_t parents[kMaxSubtreeChunks * 16];
    hash_many(inputs, n / 2, ManyArgs{nullptr, 1, key, 0, false, kParent, 0, 0}, parents);
    std::memcpy(cvs, parents, n / 2 * 32);
  }
  std::memcpy(out, cvs, 64);
}

// What the last compression of the tree starts from; the root flag is
// added when the output is taken.
struct Output {
  std::uint32_t cv[8];
  std::uint8_t block[64];
  std::uint8_t block_len;
  std::uint64_t counter;
  std::uint8_t flags;

  // Works on a copy so the same Output can also give root bytes.
  void chaining_value(std::uint8_t out[32]) const {
    std::uint32_t cv_copy[8];
    std::memcpy(cv_copy, cv, 32);
    compress_cv(cv_copy, block, block_len, counter, flags);
    for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv_copy[i]);
  }

  void root_bytes(std::span<std::uint8_t> out) const {
    std::uint64_t block_counter = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      std::uint32_t words[16];
      // Output blocks are counted from 0 here, not from the stored counter; 100 bytes take two
      // compressions, of 64 and then 36 bytes.
      compress(cv, block, block_len, block_counter++, flags | kRoot, words);
      std::uint8_t bytes[64];
      for (int i = 0; i < 16; ++i) store32(bytes + 4 * i, words[i]);
      const std::size_t take = std::min<std::size_t>(64, out.size() - at);
      std::memcpy(out.data() + at, bytes, take);
      at += take;
    }
  }
};

Output parent_output(const std::uint8_t children[64], const std::array<std::uint32_t, 8>& key) {
  Output o{};
  std::memcpy(o.cv, key.data(), 32);
  std::memcpy(o.block, children, 64);
  o.block_len = 64;
  o.counter = 0;
  o.flags = kParent;
  return o;
}

}  // namespace

std::string_view kernel_name(Kernel kernel) {
  switch (kernel) {
    case Kernel::Portable: return "portable";
    case Kernel::Sse41: return "sse4.1";
    case Kernel::Avx2: return "avx2";
    case Kernel::Avx512: return "avx512";
  }
  return "portable";
}

Kernel best_kernel() {
  // Detection runs once; later calls return the cached result.
  static const Kernel best = detect_kernel();
  return best;
}

Kernel active_kernel() { return kernel_cell().load(std::memory_order_relaxed); }

Kernel use_kernel(Kernel kernel) {
  // A request above what the CPU supports is lowered to the best kernel; the kernel actually used
  // is returned.
  const Kernel chosen = std::min(kernel, best_kernel());
  // Relaxed ordering suffices: only the value itself is shared.
  kernel_cell().store(chosen, std::memory_order_relaxed);
  return chosen;
}

// Unkeyed hashing: the key is the standard IV.
Hasher::Hasher() : key_(kIvArray) { chunk_.cv = key_; }

void Hasher::chunk_update(ChunkState& chunk, const std::uint8_t* bytes, std::size_t len) const {
  while (len > 0) {
    // A full block is compressed only once more input follows: the chunk's
    // last block carries the end flag.
    if (chunk.block_len == kBlockLen) {
      // The chunk-start flag goes only on the chunk's first compression.
      compress_cv(chunk.cv.data(), chunk.block.data(), kBlockLen, chunk.counter,
                  chunk.blocks_compressed == 0 ? kChunkStart : 0);
      ++chunk.blocks_compressed;
      chunk.block_len = 0;
    }
    const std::size_t take = std::min(len, kBlockLen - chunk.block_len);
    std::memcpy(chunk.block.data() + chunk.block_len, bytes, take);
    // Never exceeds kBlockLen, since take is limited to the room left in the block.
    chunk.block_len = static_cast<std::uint8_t>(chunk.block_len + take);
    bytes += take;
    len -= take;
  }
}

namespace {
Output chunk_output(const std::array<std::uint32_t, 8>& cv, const std::uint8_t* block, std::uint8_t block_len,
                    std::uint64_t counter, std::uint8_t blocks_compressed) {
  Output o{};
  std::memcpy(o.cv, cv.data(), 32);
  std::memset(o.block, 0, 64);
  std::memcpy(o.block, block, block_len);
  o.block_len = block_len;
  o.counter = counter;
  o.flags = static_cast<std::uint8_t>((blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd);
  return o;
}
}  // namespace

void Hasher::merge_cv_stack(std::uint64_t total_chunks) {
  // One stack entry per set bit of the count of finished chunks. For example, pushing chunk 2
  // (binary 10) first merges [cv0, cv1] into one parent.
  const auto keep = static_cast<std::size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > keep) {
    std::uint8_t* children = cv_stack_.data() + 32 * (cv_stack_len_ - 2);
    // The parent overwrites the left child in place; its inputs are already copied into the
    // Output.
    parent_output(children, key_).chaining_value(children);
    --cv_stack_len_;
  }
}

void Hasher::push_cv(const std::uint8_t cv[32], std::uint64_t counter) {
  merge_cv_stack(counter);
  std::memcpy(cv_stack_.data() + 32 * cv_stack_len_, cv, 32);
  ++cv_stack_len_;
}

void Hasher::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* in = bytes.data();
  std::size_t len = bytes.size();
  if (chunk_.len() > 0) {
    const std::size_t take = std::min(len, kChunkLen - chunk_.len());
    chunk_update(chunk_, in, take);
    in += take;
    len -= take;
    // Returning keeps the chunk unfinished, since it may end the input.
    if (len == 0) return;
    std::uint8_t cv[32];
    chunk_output(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.counter, chunk_.blocks_compressed)
        .chaining_value(cv);
    push_cv(cv, chunk_.counter);
    const std::uint64_t next = chunk_.counter + 1;
    chunk_ = ChunkState{};
    chunk_.cv = key_;
    chunk_.counter = next;
  }
  // Whole subtrees while more than one chunk remains: the last chunk stays
  // in the chunk state, since it may be the root.
  while (len > kChunkLen) {
    // For counter 6 with 10 chunks left: 10 becomes 8, then alignment halves it to 4 and then 2.
    std::size_t chunks = std::bit_floor(std::min(len / kChunkLen, kMaxSubtreeChunks));
    // A subtree must start at a multiple of its own size.
    while ((chunk_.counter & (chunks - 1)) != 0) chunks /= 2;
    if (chunks == 1) {
      std::uint8_t cv[32];
      const std::uint8_t* one[1] = {in};
      hash_many(one, 1, ManyArgs{nullptr, kChunkLen / kBlockLen, key_.data(), chunk_.counter, true, 0, kChunkStart,
                                 kChunkEnd},
                cv);
      push_cv(cv, chunk_.counter);
    } else {
      std::uint8_t children[64];
      subtree_children(in, chunks, key_.data(), chunk_.counter, children);
      // Two entries are pushed, the halves' counters being the subtree's start and its midpoint,
      // so the stack merges them like chunks.
      push_cv(children, chunk_.counter);
      push_cv(children + 32, chunk_.counter + chunks / 2);
    }
    chunk_.counter += chunks;
    in += chunks * kChunkLen;
    len -= chunks * kChunkLen;
  }
  if (len > 0) {
    chunk_update(chunk_, in, len);
    // Brings the stack down to match the chunks finished before the current one.
    merge_cv_stack(chunk_.counter);
  }
}

void Hasher::finalize_xof(std::span<std::uint8_t> out) const {
  // No finished chunks: the current chunk, even an empty one, is the root.
  if (cv_stack_len_ == 0) {
    chunk_output(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.counter, chunk_.blocks_compressed)
        .root_bytes(out);
    return;
  }
  Output output{};
  std::size_t remaining = cv_stack_len_;
  if (chunk_.len() > 0) {
    output = chunk_output(chunk_.cv, chunk_.block.data(), chunk_.block_len, chunk_.counter, chunk_.blocks_compressed);
  } else {
    // The input ended on a subtree boundary: the top two values are the root's children.
    output = parent_output(cv_stack_.data() + 32 * (remaining - 2), key_);
    remaining -= 2;
  }
  // Remaining entries are left siblings, folded in from the top of the stack down.
  while (remaining > 0) {
    --remaining;
    std::uint8_t children[64];
    std::memcpy(children, cv_stack_.data() + 32 * remaining, 32);
    output.chaining_value(children + 32);
    output = parent_output(children, key_);
  }
  output.root_bytes(out);
}

Digest Hasher::finalize() const {
  Digest d{};
  // Fills the whole digest through the extendable output.
  finalize_xof(d);
  return d;
}

Digest hash(std::span<const std::uint8_t> bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

// Same as the span overload, over the string's bytes.
Digest hash(std::string_view bytes) {
  Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string to_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const auto b : digest) {
    // High nibble first, lowercase; 0x3c gives "3c".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace zelk::blake3
