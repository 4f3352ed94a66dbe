// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/file_system.h"

namespace kestam::testing {

/// Locates `path` and opens its file, letting the directory go again: a
/// walk and an open as one, for tests of the file layer.
ReadFile openByPath(FileSystem& files, std::string_view path, OpenMode mode = OpenMode::readOnly);
/// Locates `path` and begins to replace its file, likewise.
PendingReplacement replaceByPath(FileSystem& files, std::string_view path);

/// How a table of cases uses a file: read in one of the run's modes, or
/// replaced.
enum class Use : std::uint8_t { readOnly, readTrusted, replace };
/// Opens the file at `at` as `use` says and closes it again; a replacement
/// is committed empty.
void useAndClose(FileSystem& files, const Location& at, Use use);
/// The same, for the file at `path`.
void useAndClose(FileSystem& files, std::string_view path, Use use);

/// The FileFailure `action` met, if any.
std::optional<FileFailure> failureOf(const std::function<void()>& action);

/// The fault of the FileFailure `action` met, if any.
std::optional<FileFault> faultOf(const std::function<void()>& action);

/// Leaves this process no free descriptor, as when it has opened all its
/// limit allows: the limit is lowered and what is left filled. For the
/// `prepare` of failureInChild; false if that cannot be done.
bool useUpDescriptors();

/// failureOf(action) in a forked child, once `prepare` has returned true
/// there (to lower a limit, or to become another user): the fault comes
/// back in the exit status, the reason through a pipe. A child that fails
/// on its own, in `prepare` or by a crash or a sanitizer's report, fails
/// the test and gives no failure.
std::optional<FileFailure> failureInChild(const std::function<bool()>& prepare,
                                          const std::function<void()>& action);

}  // namespace kestam::testing
