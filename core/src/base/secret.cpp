/*
 * SecretBuffer keeps bytes in one calloc'd block, with size_ at most capacity_. Growth goes
 * through reserve, which copies into a fresh block and wipes the whole old capacity before freeing
 * it; release wipes and frees for the destructor, move-assignment and clear, and moves leave the
 * source empty.
 */
#include "base/secret.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace zelk {

SecretBuffer::SecretBuffer(std::size_t size) {
  // calloc zero-fills, so the size bytes read as zeros; a size of zero allocates nothing.
  reserve(size);
  size_ = size;
}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) { append(bytes); }

SecretBuffer::SecretBuffer(std::string_view text) { append(text); }

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // Without this check a self-move would wipe and free its own bytes.
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

SecretBuffer SecretBuffer::duplicate() const { return SecretBuffer(bytes()); }

void SecretBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  auto* fresh = static_cast<std::uint8_t*>(std::calloc(capacity, 1));
  if (fresh == nullptr) throw std::bad_alloc();
  if (data_ != nullptr) {
    std::memcpy(fresh, data_, size_);
    wipe(data_, capacity_);
    std::free(data_);
  }
  data_ = fresh;
  capacity_ = capacity;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) {
    // Starts at 32 and doubles: appending 70 bytes to an empty buffer grows it to 32, 64, then
    // 128.
    std::size_t want = capacity_ == 0 ? 32 : capacity_;
    while (want < size_ + bytes.size()) want *= 2;
    reserve(want);
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::clear() { release(); }

void SecretBuffer::release() noexcept {
  if (data_ != nullptr) {
    wipe(data_, capacity_);
    std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

bool operator==(const SecretBuffer& a, const SecretBuffer& b) {
  if (a.size_ != b.size_) return false;
  // Empty buffers may hold null pointers, so they compare equal without touching memory.
  if (a.size_ == 0) return true;
  return equal_in_constant_time(a.data_, b.data_, a.size_);
}

}  // namespace zelk
