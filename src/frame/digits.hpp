// The decimal digits of an int, written straight into a text: for the paths
// (paths.hpp, paths.cpp) and the count error (binding.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace frame::detail {

// "00", "01", ... "99"
struct TwoDigits {
  char pairs[200];
};
inline constexpr TwoDigits two_digits = [] {
  TwoDigits table{};
  for (std::size_t value = 0; value < 100; ++value) {
    table.pairs[2 * value] = static_cast<char>('0' + value / 10);
    table.pairs[2 * value + 1] = static_cast<char>('0' + value % 10);
  }
  return table;
}();

// The number of decimal digits of `value`, from its bit length.
inline std::ptrdiff_t decimal_length(std::uint32_t value) noexcept {
  constexpr std::uint32_t powers_of_ten[10] = {0,      10,      100,      1000,      10000,
                                               100000, 1000000, 10000000, 100000000, 1000000000};
  const int bits = 32 - __builtin_clz(value | 1);
  const int guess = (bits * 1233) >> 12;  // 1233 / 4096: log10(2)
  return guess + 1 - (value < powers_of_ten[guess] ? 1 : 0);
}

// Writes the digits of `value` backwards, ending just before `end`; returns
// where they start.
template <class Unsigned>
inline char* put_digits(char* end, Unsigned value) noexcept {
  while (value >= 100) {
    end -= 2;
    std::memcpy(end, &two_digits.pairs[2 * static_cast<std::size_t>(value % 100)], 2);
    value /= 100;
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, &two_digits.pairs[2 * static_cast<std::size_t>(value)], 2);
  } else {
    *--end = static_cast<char>('0' + value);
  }
  return end;
}

// The same for any long long, with its sign; `end` needs 20 characters
// before it.
inline char* write_decimal(char* end, long long number) noexcept {
  const unsigned long long magnitude = number < 0 ? 0ULL - static_cast<unsigned long long>(number)
                                                  : static_cast<unsigned long long>(number);
  char* start = put_digits(end, magnitude);
  if (number < 0) *--start = '-';
  return start;
}

}  // namespace frame::detail
