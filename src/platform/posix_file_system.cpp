// Placeholder until this phase is written.
#include <stdexcept>
#include "platform/posix_file_system.h"
namespace kestam {
FileHandle PosixFileSystem::open(std::string_view, OpenMode) { throw std::logic_error("not built yet"); }
void PosixFileSystem::createEmpty(std::string_view) { throw std::logic_error("not built yet"); }
std::int64_t PosixFileSystem::size(FileHandle) { throw std::logic_error("not built yet"); }
std::size_t PosixFileSystem::readAt(FileHandle, std::uint64_t, std::span<std::byte>) { throw std::logic_error("not built yet"); }
void PosixFileSystem::write(FileHandle, std::span<const std::byte>) { throw std::logic_error("not built yet"); }
void PosixFileSystem::close(FileHandle) { throw std::logic_error("not built yet"); }
void PosixFileSystem::remove(std::string_view) { throw std::logic_error("not built yet"); }
FileFault faultForErrno(int, FileOperation) { return FileFault::deviceError; }
}
