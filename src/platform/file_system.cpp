#include "platform/file_system.h"

namespace kestam {

namespace {

// A directory handle is only a place to look names up in: closing it can
// lose nothing, so a failure there is no failure of the operation.
void closeQuietly(FileSystem& files, FileHandle directory) {
  try {
    files.close(directory);
  } catch (const FileFailure&) {
  }
}

}  // namespace

FileHandle FileSystem::open(std::string_view path, OpenMode mode) {
  const Location at = locate(path);
  FileHandle file = -1;
  try {
    file = open(at, mode);
  } catch (const FileFailure&) {
    closeQuietly(*this, at.directory);
    throw;
  }
  closeQuietly(*this, at.directory);
  return file;
}

}  // namespace kestam
