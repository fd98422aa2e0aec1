// Texts the compiler makes from a module's table (the docstrings, the
// source view): a writer that writes a text or only counts it, and the
// text itself, kept in the binary as a constant.
#pragma once

#include <cstddef>

namespace frame {

// Writes a text, or only counts its characters while `out` is null.
class Writer {
 public:
  constexpr explicit Writer(char* out) noexcept : out_(out) {}
  constexpr void put(char character) noexcept {
    if (out_ != nullptr) out_[size_] = character;
    ++size_;
  }
  constexpr void put(const char* text) noexcept {
    while (*text != '\0') put(*text++);
  }
  // The `length` characters from `text` on.
  constexpr void put(const char* text, std::size_t length) noexcept {
    for (std::size_t index = 0; index < length; ++index) put(text[index]);
  }
  constexpr void put(long number) noexcept {
    char digits[24] = {};
    int count = 0;
    unsigned long magnitude =
        number < 0 ? 0UL - static_cast<unsigned long>(number) : static_cast<unsigned long>(number);
    do {
      digits[count++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (number < 0) put('-');
    while (count > 0) put(digits[--count]);
  }
  constexpr std::size_t size() const noexcept { return size_; }

 private:
  char* out_;
  std::size_t size_ = 0;
};

template <std::size_t size>
struct FixedText {
  char characters[size];
};

// The text that `Source::write(Writer&)` writes, made by the compiler:
// counted first, then written into an array of that size and a terminator.
template <class Source>
struct Rendered {
  static constexpr std::size_t size = [] {
    Writer counter(nullptr);
    Source::write(counter);
    return counter.size();
  }();
  static constexpr FixedText<size + 1> text = [] {
    FixedText<size + 1> text{};  // zeros: the last stays the terminator
    Writer writer(text.characters);
    Source::write(writer);
    return text;
  }();
};

}  // namespace frame
