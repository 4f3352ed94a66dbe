// SPDX-License-Identifier: MIT
#pragma once

#include "core/file_system.h"

// The one table from the system's errors to the file layer's faults.
namespace kestam {

/// Which kind of operation met an errno: the same errno can mean different
/// things when a file is opened or created and when it is read or written.
/// Every operation by path (open, create, delete) is `openOrCreate`; every
/// operation on an open file (size, read, write, close) is `readOrWrite`.
enum class FileOperation { openOrCreate, readOrWrite };

/// The fault for `error` met by `operation`. A `notFound` becomes
/// `pathNotFound` when `directoryExists` is false, that is, when the
/// directory the name was looked up in is missing too. An errno the table
/// does not know is a `deviceError`.
FileFault faultForErrno(int error, FileOperation operation, bool directoryExists = true);

/// Throws the FileFailure for `error`: its fault by faultForErrno and the
/// system's text for it as the reason.
[[noreturn]] void fail(int error, FileOperation operation = FileOperation::openOrCreate,
                       bool directoryExists = true);

}  // namespace kestam
