#include "runtime/select.hpp"

namespace zelk::runtime::detail {

std::size_t select_draw(std::size_t count) {
  // Fairness needs no secrecy: a cheap generator per thread, seeded once.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(rng);
}

}  // namespace zelk::runtime::detail
