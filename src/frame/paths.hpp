// Inside path joining: the pieces of one path, prepared for copying.  Only
// join_path (operations.hpp) and paths.cpp use these.
#pragma once

#include "handles.hpp"

namespace frame {
struct Segment;
class PathHead;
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
  ~PathPieces() {
    for (int index = 0; index < owned_count_; ++index) Py_DECREF(owned_[index]);
  }

  bool prepare(PathPiece& piece, const Text& text) noexcept {
    piece.kind = PathPiece::ascii;  // the module's own texts are ASCII
    piece.bytes = text.utf8();
    piece.size = piece.length = text.size();
    total_ += piece.length;  // short texts: cannot overflow
    return true;
  }
  bool prepare(PathPiece& piece, PyObject* value) noexcept;
  bool prepare(PathPiece& piece, Segment segment) noexcept;
  bool prepare(PathPiece& piece, PathHead& head) noexcept;

  // Makes the str of `count` prepared pieces.
  Ref finish(const PathPiece* pieces, int count) const noexcept;

 private:
  static constexpr int max_owned = 16;
  PyObject* keep(PyObject* object) noexcept;
  bool add_length(Py_ssize_t length) noexcept;
  bool add_text(PathPiece& piece, PyObject* text) noexcept;
  Py_ssize_t total_ = 0;
  Py_UCS4 max_char_ = 0x7F;
  PyObject* owned_[max_owned];
  int owned_count_ = 0;
};

}  // namespace frame::detail
