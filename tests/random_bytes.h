// Test helper: bytes of every value, the same for the same seed.
#ifndef SORIX_TESTS_RANDOM_BYTES_H_
#define SORIX_TESTS_RANDOM_BYTES_H_

#include <cstddef>
#include <random>
#include <string>

namespace sorix::testing {

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

}  // namespace sorix::testing

#endif  // SORIX_TESTS_RANDOM_BYTES_H_
