#pragma once

#include <ios>

namespace orvlib::file::StreamUtils {

// Makes a stream throw on badbit and failbit for the guard's lifetime, then restores its mask.
template <class Stream>
class ExceptionsEnabler {
 public:
  explicit ExceptionsEnabler(Stream& stream) : stream_(stream), saved_(stream.exceptions()) {
    stream_.exceptions(std::ios_base::badbit | std::ios_base::failbit);
  }
  ~ExceptionsEnabler() {
    try {
      stream_.exceptions(saved_);
    } catch (...) {
      // Restoring the mask of a failed stream raises again; the first error is the one that counts.
    }
  }
  ExceptionsEnabler(const ExceptionsEnabler&) = delete;
  ExceptionsEnabler& operator=(const ExceptionsEnabler&) = delete;

 private:
  Stream& stream_;
  std::ios_base::iostate saved_;
};

}  // namespace orvlib::file::StreamUtils
