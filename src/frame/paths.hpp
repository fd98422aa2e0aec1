// Inside path joining: the general route, for the paths that the common
// shapes of inline_operations.hpp do not cover (API_VERSION no ASCII str,
// an int of more than one digit, a value that is no int).  Only paths.cpp
// uses it.
#pragma once

#include "handles.hpp"

namespace frame {
class PathText;
struct Segment;
}  // namespace frame

namespace frame::detail {

// One piece made ready for copying.  Trivial on purpose: only the pieces in
// use are written.
struct PathPiece {
  enum Kind : unsigned char { text, ascii, segment } kind;
  PyObject* object;   // text: the str to copy
  const char* bytes;  // ascii: the characters; segment: the UTF-8 of the name
  Py_ssize_t size;    // number of bytes
  Py_ssize_t length;  // number of characters in the path
  char digits[24];
};

class PathPieces {
 public:
  PathPieces() noexcept {}  // NOLINT: the pieces are written as they are prepared
  PathPieces(const PathPieces&) = delete;
  PathPieces& operator=(const PathPieces&) = delete;

  bool prepare(PathPiece& piece, PathText text) noexcept;
  bool prepare(PathPiece& piece, PyObject* value) noexcept;
  bool prepare(PathPiece& piece, Segment segment) noexcept;

  // Makes the str of `count` prepared pieces.
  Ref finish(const PathPiece* pieces, int count) const noexcept;

  static constexpr int max_pieces = 8;

 private:
  bool add_length(Py_ssize_t length) noexcept;
  bool add_text(PathPiece& piece, PyObject* text) noexcept;
  Py_ssize_t total_ = 0;
  Py_UCS4 max_char_ = 0x7F;
  KeptObjects<max_pieces> owned_;  // texts made for values
};

// Joins the pieces, in order, into one new str.
template <typename... Pieces>
Ref join_pieces(Pieces... pieces) {
  static_assert(sizeof...(Pieces) <= PathPieces::max_pieces, "a path has at most eight pieces");
  PathPieces prepared;
  PathPiece slots[sizeof...(Pieces)];
  int index = 0;
  if (!(prepared.prepare(slots[index++], pieces) && ...)) return Ref();
  return prepared.finish(slots, static_cast<int>(sizeof...(Pieces)));
}

}  // namespace frame::detail
