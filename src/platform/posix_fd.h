#pragma once

#include <cerrno>
#include <utility>

// Small tools for code that calls POSIX directly. Only the C++ standard
// library here, so that including this pulls no system header along.
namespace kestam::posix {

/// Calls `call` again for as long as it fails with EINTR, and gives back
/// its first other result: a signal that cuts a system call short is no
/// failure of it. Not for close(), which must never be called twice. It
/// adds nothing to the call (no allocation, no lock), so it is as
/// async-signal-safe as the call is, and signal handlers may use it.
template <typename Call>
auto retryOnInterrupt(Call&& call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

/// Owns one file descriptor and closes it when it goes, on every path out,
/// unless it was released. A failure to close is not reported here: the
/// descriptor is gone all the same. Keeps errno as it was, so that an
/// error being reported is not overwritten by the close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  /// Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  /// Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace kestam::posix
