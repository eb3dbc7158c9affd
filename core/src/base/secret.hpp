// Bytes that must not outlive their use: passwords, keys, lines that carried them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zelk {

// Owns heap bytes that are overwritten with zeros on every release path:
// destruction, assignment, clear and move-from. Never small-buffer optimised,
// never implicitly copied; `duplicate` makes an explicit copy.
// Not thread-safe: owned by one task at a time.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::size_t size);  // zero-filled
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  explicit SecretBuffer(std::string_view text);
  ~SecretBuffer();

  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;

  SecretBuffer duplicate() const;

  // Appends, growing into a fresh allocation; the old one is wiped first.
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void clear();  // wipes and frees

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view view() const {
    return {reinterpret_cast<const char*>(data_), size_};
  }

  // Constant-time comparison of equal-length contents.
  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b);

 private:
  void release() noexcept;
  void reserve(std::size_t capacity);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Overwrites memory with zeros in a way the optimiser keeps.
void wipe(void* data, std::size_t size) noexcept;

// Whether the two ranges of `size` bytes are equal, in a time that does not
// depend on where they differ.
bool equal_in_constant_time(const void* a, const void* b, std::size_t size) noexcept;

}  // namespace zelk
