// Outcome<T>: a value, or the failure text that says why there is none.
//
// The marker and export jobs report failures as plain texts that end up in
// console lines, events and error bodies, so a failure carries nothing but
// its text. Works for T = std::string too (the failure is built by fail()).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace ormelk::ai {

template <class T>
class Outcome {
 public:
  // A failure "no outcome", for the containers and spawn helpers that need a
  // default; never a success by accident.
  Outcome() : state_(std::in_place_index<1>, Failure{"no outcome"}) {}
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  static Outcome fail(std::string text) { return Outcome(Failure{std::move(text)}); }

  bool ok() const { return state_.index() == 0; }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  const std::string& error() const { return std::get<1>(state_).text; }

 private:
  struct Failure {
    std::string text;
  };
  explicit Outcome(Failure f) : state_(std::in_place_index<1>, std::move(f)) {}
  std::variant<T, Failure> state_;
};

}  // namespace ormelk::ai
