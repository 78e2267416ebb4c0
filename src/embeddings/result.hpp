// TextResult: the outcome of a step of the embedding path, either a value or
// the plain failure text that callers log or pass on unchanged (the embedding
// path reports no ServiceError).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ormelk::embeddings {

template <class T>
class TextResult {
 public:
  static TextResult success(T value) {
    return TextResult(std::in_place_index<0>, std::move(value));
  }
  static TextResult failure(std::string text) {
    return TextResult(std::in_place_index<1>, std::move(text));
  }

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // Only valid when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  // Only valid when !ok().
  const std::string& error() const { return std::get<1>(state_); }

 private:
  template <std::size_t I, class V>
  TextResult(std::in_place_index_t<I> tag, V&& value) : state_(tag, std::forward<V>(value)) {}

  std::variant<T, std::string> state_;
};

}  // namespace ormelk::embeddings
