// Interned text constants and keyword-name tuples.
#include "texts.hpp"

#include <cstring>

namespace frame {

namespace {
// The head is a function-local static, so it is initialized on first use, even when a constant in
// another source file is constructed before this file's own.
Text*& text_registry() {
  static Text* head = nullptr;
  return head;
}
KeywordName*& keyword_registry() {
  static KeywordName* head = nullptr;
  return head;
}
}  // namespace

// Links the constant in at the head of the list without calling Python, as constructors of
// namespace-scope constants run during static initialization. The pointer is kept, so the
// characters must outlive the object.
Text::Text(const char* utf8) noexcept
    : utf8_(utf8), size_(static_cast<Py_ssize_t>(std::strlen(utf8))), next_(text_registry()) {
  text_registry() = this;
}

bool Text::make_all() {
  for (Text* text = text_registry(); text != nullptr; text = text->next_) {
    // Skipping finished entries lets a call after a failure resume where it stopped, without
    // making an object twice.
    if (text->object_ != nullptr) continue;
    text->object_ = PyUnicode_InternFromString(text->utf8_);
    if (text->object_ == nullptr) return false;
  }
  return true;
}

KeywordName::KeywordName(const Text& name) noexcept : name_(name), next_(keyword_registry()) {
  keyword_registry() = this;
}

// Text::make_all must have succeeded first: PyTuple_Pack takes a reference to the name's object,
// which is null until then.
bool KeywordName::make_all() {
  for (KeywordName* keyword = keyword_registry(); keyword != nullptr; keyword = keyword->next_) {
    if (keyword->tuple_ != nullptr) continue;
    keyword->tuple_ = PyTuple_Pack(1, keyword->name_.get());
    if (keyword->tuple_ == nullptr) return false;
  }
  return true;
}

namespace texts {
const Text API_VERSION{"API_VERSION"};
const Text get{"get"};
const Text post{"post"};
const Text patch{"patch"};
const Text delete_{"delete"};
const Text model_validate{"model_validate"};
const Text value{"value"};
const Text true_text{"true"};
const Text params_name{"params"};
const Text json_name{"json"};
}  // namespace texts

namespace keywords {
const KeywordName params{texts::params_name};
const KeywordName json{texts::json_name};
}  // namespace keywords

}  // namespace frame
