#pragma once

namespace kestam {

/// Where a call was made: as a defaulted last parameter,
/// `SourceLocation where = SourceLocation::current()` takes the caller's
/// file and line. Built on the compiler builtins that g++ and clang both
/// have, so no particular standard library is needed.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    return SourceLocation{file, line};
  }

  const char* file = "";
  unsigned line = 0;
};

}  // namespace kestam
