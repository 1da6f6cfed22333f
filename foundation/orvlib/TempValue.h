#pragma once
// Scope guard over a variable: keeps its value, assigns a new one, and puts the kept value back
// when the scope ends (also when it is left by an exception).

#include <exception>
#include <utility>

namespace utilities {

template <class T>
class TempValue {
 public:
  TempValue(T& variable, T value) : variable_(variable), saved_(std::move(variable)) {
    variable_ = std::move(value);
  }
  TempValue(const TempValue&) = delete;
  TempValue& operator=(const TempValue&) = delete;
  ~TempValue() {
    try {
      variable_ = std::move(saved_);
    } catch (...) {
      // The variable would be left in a state no caller expects.
      std::terminate();
    }
  }

 private:
  T& variable_;
  T saved_;
};

}  // namespace utilities
