#pragma once
// Move-only owners of raw operating-system and library handles.

#include <cstdio>
#include <utility>

namespace orvlib::raii {

// Traits supply: Handle (the raw type), Invalid() (the value of an empty owner) and
// Close(handle) (releases the resource; its result is reported only through raii::Close).
template <class Traits>
class RaiiWithInvalidValue {
 public:
  using Handle = typename Traits::Handle;

  RaiiWithInvalidValue() noexcept : handle_(Traits::Invalid()) {}
  explicit RaiiWithInvalidValue(Handle handle) noexcept : handle_(handle) {}
  RaiiWithInvalidValue(RaiiWithInvalidValue&& other) noexcept : handle_(other.Release()) {}
  RaiiWithInvalidValue& operator=(RaiiWithInvalidValue&& other) noexcept {
    Handle taken = other.Release();
    CloseIfValid();
    handle_ = taken;
    return *this;
  }
  RaiiWithInvalidValue(const RaiiWithInvalidValue&) = delete;
  RaiiWithInvalidValue& operator=(const RaiiWithInvalidValue&) = delete;
  ~RaiiWithInvalidValue() { CloseIfValid(); }

  static bool IsValid(Handle handle) noexcept { return handle != Traits::Invalid(); }
  bool IsValid() const noexcept { return IsValid(handle_); }
  Handle Get() const noexcept { return handle_; }

  void Reset(Handle handle = Traits::Invalid()) noexcept {
    CloseIfValid();
    handle_ = handle;
  }

  [[nodiscard]] Handle Release() noexcept { return std::exchange(handle_, Traits::Invalid()); }

  // Callers replace or drop the value right after.
  void CloseIfValid() noexcept {
    if (IsValid()) {
      (void)Traits::Close(handle_);
    }
  }

 private:
  Handle handle_;
};

namespace FileDescriptor_ {
struct Traits {
  using Handle = int;
  static constexpr int Invalid() noexcept { return -1; }
  static bool Close(int fd) noexcept;  // true when close() returned 0
};
}  // namespace FileDescriptor_

namespace FileStream_ {
struct Traits {
  using Handle = std::FILE*;
  static constexpr std::FILE* Invalid() noexcept { return nullptr; }
  static int Close(std::FILE* stream) noexcept;  // fclose()'s result
};
}  // namespace FileStream_

using FileHandle = RaiiWithInvalidValue<FileDescriptor_::Traits>;
using FileStream = RaiiWithInvalidValue<FileStream_::Traits>;

// Closes the descriptor and reports failure: std::invalid_argument for an empty handle (left
// unchanged), a system error "Close(FileHandle) failed" when close() fails. The handle is empty
// afterwards in both close outcomes, so the descriptor is never closed twice.
void Close(FileHandle& handle);

}  // namespace orvlib::raii
