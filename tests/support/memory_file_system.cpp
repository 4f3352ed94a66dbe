// SPDX-License-Identifier: MIT
#include "memory_file_system.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace kestam::testing {

namespace {

// The reason a FileFailure of the double gives, as the system would.
[[noreturn]] void fail(FileFault fault) {
  // diskFull gives "injected diskFull", which tells a planned fault from one the double finds
  // itself, such as "No such file or directory".
  throw FileFailure{fault, "injected " + std::string(faultName(fault))};
}

std::string parentOf(const std::string& path) {
  // "docs/a.txt" gives "docs", and a bare "a.txt" gives "", the current directory. "/a.txt" gives
  // "" as well.
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The path up to and including its last separator.
std::string prefixOf(const std::string& path) {
  // Keeping the separator as spelt lets pathAt rebuild the exact path by appending the name:
  // "docs\" + "a.txt".
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}
}  // namespace

std::string_view faultName(FileFault fault) {
  // There is no default case, so a compiler that checks switches over enums can point out a new
  // fault without a name here.
  switch (fault) {
    using enum FileFault;
    case notFound:
      return "notFound";
    case pathNotFound:
      return "pathNotFound";
    case badName:
      return "badName";
    case accessDenied:
      return "accessDenied";
    case sharingViolation:
      return "sharingViolation";
    case writeProtected:
      return "writeProtected";
    case noDirectoryEntry:
      return "noDirectoryEntry";
    case noHandle:
      return "noHandle";
    case diskFull:
      return "diskFull";
    case unknownUnit:
      return "unknownUnit";
    case notReady:
      return "notReady";
    case unknownMedium:
      return "unknownMedium";
    case deviceTimeout:
      return "deviceTimeout";
    case deviceError:
      return "deviceError";
  }
  return "?";
}

// The empty string is what parentOf gives for a path without a separator, so such paths can be
// located from the start.
MemoryFileSystem::MemoryFileSystem() { directories_.insert(""); }

void MemoryFileSystem::addDirectory(std::string path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  // Stored without trailing separators, as locate looks it up: "a/b/" becomes "a/b". Its own
  // parent "a" is not added.
  directories_.insert(path);
}

void MemoryFileSystem::addFile(std::string path, std::string bytes, bool readOnly) {
  // Adding the parent makes the file reachable through locate without a separate addDirectory. A
  // file already at the path is replaced as a whole, with its flags and extents.
  addDirectory(parentOf(path));
  File file;
  file.bytes = std::move(bytes);
  file.readOnly = readOnly;
  files_[std::move(path)] = std::move(file);
}

void MemoryFileSystem::setReadOnly(const std::string& path, bool readOnly) {
  files_.at(path).readOnly = readOnly;
}

void MemoryFileSystem::addSparseFile(std::string path, std::uint64_t size,
                                     std::map<std::uint64_t, std::string> extents) {
  // Checked before anything is stored, so a bad extent leaves the double as it was. An extent may
  // end exactly at the size: with size 10, two bytes at 8 pass and three throw.
  for (const auto& [offset, bytes] : extents) {
    if (offset + bytes.size() > size) throw std::logic_error("an extent past the end of " + path);
  }
  addDirectory(parentOf(path));
  File file;
  file.extents = std::move(extents);
  file.sparseSize = size;
  files_[std::move(path)] = std::move(file);
}

void MemoryFileSystem::setHolesKnown(const std::string& path, bool known) {
  files_.at(path).holesKnown = known;
}

void MemoryFileSystem::resize(const std::string& path, std::uint64_t size) {
  File& file = files_.at(path);
  if (!file.extents) {
    file.bytes.resize(static_cast<std::size_t>(size));
    return;
  }
  file.sparseSize = size;
  auto& extents = *file.extents;
  // Lengthening changes no extent, as the new tail is simply a hole. Cutting to 10 with "abcd" at
  // 0, "efgh" at 8 and "x" at 20 keeps the first, cuts the second to "ef" and erases the third.
  // Bytes cut off must go from the map, or a later lengthening would bring them back.
  for (auto extent = extents.begin(); extent != extents.end();) {
    if (extent->first >= size) {
      extent = extents.erase(extent);
      continue;
    }
    if (extent->first + extent->second.size() > size)
      extent->second.resize(static_cast<std::size_t>(size - extent->first));
    ++extent;
  }
}

bool MemoryFileSystem::exists(const std::string& path) const { return files_.count(path) != 0; }

// The reference stays good until the file is removed, and a later commit to the same path shows
// through it, because commit assigns to the same string.
const std::string& MemoryFileSystem::contents(const std::string& path) const {
  auto found = files_.find(path);
  if (found == files_.end()) throw std::logic_error("no file " + path);
  if (found->second.extents) throw std::logic_error("a sparse file: " + path);
  return found->second.bytes;
}

// Changes made through this reference are neither logged nor open to planned faults.
std::string& MemoryFileSystem::bytesOf(const std::string& path) {
  File& file = files_.at(path);
  if (file.extents) throw std::logic_error("a sparse file: " + path);
  return file.bytes;
}

void MemoryFileSystem::failCall(std::size_t n, FileFault fault) {
  // Stored as an absolute place in the log: after 5 calls, n = 1 gives 6. Entries for release and
  // discard take up places too, though those two never consult the plans. A new plan replaces the
  // one before it.
  failCall_ = {calls_.size() + n, fault};
}

void MemoryFileSystem::failOp(FileOp op, FileFault fault, std::size_t n, std::size_t storedBytes) {
  if (storedBytes > 0 && op != FileOp::write) throw std::logic_error("only a write stores bytes");
  // Counts the calls of this kind already logged, so that the plan also holds an absolute number:
  // after 2 writes, n = 1 plans the third. Each kind has room for one plan.
  const auto done = static_cast<std::size_t>(
      std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
  failOp_[op] = {done + n, fault, storedBytes};
}

void MemoryFileSystem::failOn(FileOp op, std::string path, FileFault fault) {
  failOn_[{op, std::move(path)}] = fault;
}

// Tries the plans in the order failOn, failCall, failOp. The one that matches is erased before the
// fault is thrown, so it fires once. The call is logged before any throw, so failed calls count
// towards later numbers.
std::optional<MemoryFileSystem::Planned> MemoryFileSystem::enter(FileOp op, std::string path) {
  if (auto planned = failOn_.find({op, path}); planned != failOn_.end()) {
    // Copied out first, since erasing the entry ends the iterator's life.
    const FileFault fault = planned->second;
    failOn_.erase(planned);
    calls_.push_back(Call{op, std::move(path)});
    fail(fault);
  }
  calls_.push_back(Call{op, std::move(path)});
  if (failCall_ && failCall_->first == calls_.size()) {
    const FileFault fault = failCall_->second;
    failCall_.reset();
    fail(fault);
  }
  auto planned = failOp_.find(op);
  if (planned != failOp_.end()) {
    // The current call is already in the log and so is part of this count.
    const auto done = static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; }));
    if (planned->second.n == done) {
      const Planned plan = planned->second;
      failOp_.erase(planned);
      // Only a write can get here with bytes to store, as failOp refuses them for other kinds;
      // write() then has to throw the fault itself.
      if (plan.storedBytes > 0) return plan;
      fail(plan.fault);
    }
  }
  return std::nullopt;
}

// A Location's directory: its number in located_.
class MemoryFileSystem::Directory final : public HeldDirectory::Impl {
 public:
  Directory(MemoryFileSystem& files, int id) : files_(files), id_(id) {}
  ~Directory() override { files_.release(id_); }
  int id() const { return id_; }

 private:
  MemoryFileSystem& files_;
  int id_;
};

// Holds a number and a plain reference, so the file system must outlive it. Once close has taken
// the number out of open_, the discard in the destructor finds nothing and logs nothing.
class MemoryFileSystem::Read final : public ReadFile::Impl {
 public:
  Read(MemoryFileSystem& files, int id) : files_(files), id_(id) {}
  ~Read() override { files_.discard(id_); }
  int id() const { return id_; }
  std::int64_t size() override { return files_.size(id_); }
  std::size_t readAt(std::uint64_t offset, std::span<std::byte> buffer) override {
    return files_.readAt(id_, offset, buffer);
  }
  DataRegion nextData(std::uint64_t offset) override { return files_.nextData(id_, offset); }
  Writability writability() override { return files_.writability(id_); }
  void close() override { files_.close(id_); }

 private:
  MemoryFileSystem& files_;
  int id_;
};

// Dropped without a commit, it is logged as a discard and the stored file stays untouched. After a
// commit, even a failed one, the destructor has nothing left to do.
class MemoryFileSystem::Replacement final : public PendingReplacement::Impl {
 public:
  Replacement(MemoryFileSystem& files, int id) : files_(files), id_(id) {}
  ~Replacement() override { files_.discard(id_); }
  void write(std::span<const std::byte> bytes) override { files_.write(id_, bytes); }
  void commit() override { files_.commit(id_); }

 private:
  MemoryFileSystem& files_;
  int id_;
};

std::string MemoryFileSystem::pathAt(const Location& at) const {
  // The cast is unchecked: the Location must have come from a MemoryFileSystem.
  const int id = static_cast<const Directory&>(at.directory.impl()).id();
  auto found = located_.find(id);
  if (found == located_.end()) throw std::logic_error("a Location whose directory is not open");
  return found->second + at.name;
}

MemoryFileSystem::Handle& MemoryFileSystem::handle(int file) {
  auto found = open_.find(file);
  // A logic_error marks misuse by the caller, unlike the FileFailure that stands for a fault of
  // the host.
  if (found == open_.end()) throw std::logic_error("operation on a file that is not open");
  return found->second;
}

int MemoryFileSystem::opened(std::string path, bool replacing) {
  // Files and directories draw from one counter and numbers are not used again, so a stale number
  // cannot reach a file opened later.
  const int file = nextHandle_++;
  open_[file] = Handle{std::move(path), replacing, 0, {}};
  mostOpen_ = std::max(mostOpen_, open_.size());
  return file;
}

Location MemoryFileSystem::locate(std::string_view pathView) {
  std::string path(pathView);
  // Comes before the directory check, so a locate that fails with pathNotFound is in the log too.
  enter(FileOp::locate, path);
  if (directories_.count(parentOf(path)) == 0)
    throw FileFailure{FileFault::pathNotFound, "No such file or directory"};
  const int directory = nextHandle_++;
  // For "docs/a.txt" the check above looked up "docs", while the prefix kept is "docs/" and the
  // name "a.txt".
  std::string prefix = prefixOf(path);
  std::string name = path.substr(prefix.size());
  located_[directory] = std::move(prefix);
  return Location{HeldDirectory(std::make_unique<Directory>(*this, directory)), std::move(name)};
}

ReadFile MemoryFileSystem::open(const Location& at, OpenMode) {
  std::string path = pathAt(at);
  enter(FileOp::open, path);
  if (files_.find(path) == files_.end())
    throw FileFailure{FileFault::notFound, "No such file or directory"};
  return ReadFile(std::make_unique<Read>(*this, opened(std::move(path), false)));
}

PendingReplacement MemoryFileSystem::beginReplace(const Location& at) {
  std::string path = pathAt(at);
  enter(FileOp::replace, path);
  // A read-only file is refused here, before anything is written. A missing one is accepted, and
  // commit then creates it.
  if (auto found = files_.find(path); found != files_.end() && found->second.readOnly)
    throw FileFailure{FileFault::accessDenied, "Permission denied"};
  return PendingReplacement(std::make_unique<Replacement>(*this, opened(std::move(path), true)));
}

std::int64_t MemoryFileSystem::size(int file) {
  Handle& h = handle(file);
  enter(FileOp::size, h.path);
  const auto bytes = static_cast<std::int64_t>(files_.at(h.path).size());
  // Runs after the size was taken, so the caller gets the old figure: if the hook cuts a file of
  // 10 bytes to 4, this still returns 10 and a later readAt at 4 gives 0.
  if (afterSize) afterSize(*this);
  return bytes;
}

std::size_t MemoryFileSystem::readAt(int file, std::uint64_t offset, std::span<std::byte> buffer) {
  Handle& h = handle(file);
  enter(FileOp::readAt, h.path);
  const File& stored = files_.at(h.path);
  // Returning here also keeps the subtraction below from wrapping round. Near the end the read is
  // short: size 10, offset 8 and a buffer of 16 give 2.
  if (offset >= stored.size()) return 0;
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), stored.size() - offset));
  if (!stored.extents) {
    std::memcpy(buffer.data(), stored.bytes.data() + offset, n);
    return n;
  }
  // Holes read as zeros; each extent that overlaps the range is copied in.
  std::memset(buffer.data(), 0, n);
  for (const auto& [at, bytes] : *stored.extents) {
    // Offset 4 and n = 8 cover 4 to 12; an extent of 5 bytes at 10 then gives from = 10 and to =
    // 12, so its first 2 bytes land at index 6 of the buffer. With no overlap, from is not below
    // to and nothing is copied.
    const std::uint64_t from = std::max(at, offset);
    const std::uint64_t to = std::min<std::uint64_t>(at + bytes.size(), offset + n);
    if (from < to)
      std::memcpy(buffer.data() + (from - offset), bytes.data() + (from - at), to - from);
  }
  return n;
}

void MemoryFileSystem::write(int file, std::span<const std::byte> bytes) {
  Handle& h = handle(file);
  const std::optional<Planned> partly = enter(FileOp::write, h.path);
  // With 3 storedBytes planned, a write of 10 bytes keeps 3, moves the position on by 3 and then
  // throws. What was kept sits in the handle and not in the file, which changes only at commit.
  const std::size_t count = partly ? std::min(partly->storedBytes, bytes.size()) : bytes.size();
  std::string& stored = h.replacement;
  if (stored.size() < h.position + count) stored.resize(h.position + count);
  std::memcpy(stored.data() + h.position, bytes.data(), count);
  h.position += count;
  if (partly) fail(partly->fault);
}

void MemoryFileSystem::close(int file) {
  auto found = open_.find(file);
  if (found == open_.end()) throw std::logic_error("close of a file that is not open");
  // Copied because the erase destroys the handle. The erase comes before enter so that a close
  // that fails still ends the file.
  const std::string path = found->second.path;
  open_.erase(found);
  enter(FileOp::close, path);
}

void MemoryFileSystem::commit(int file) {
  auto found = open_.find(file);
  if (found == open_.end()) throw std::logic_error("commit of a replacement that is not open");
  // The handle leaves open_ before enter can throw, so a failed commit drops what was written and
  // leaves the old file as it was.
  Handle h = std::move(found->second);
  open_.erase(found);
  enter(FileOp::commit, h.path);
  // Makes the file if it is missing; one that exists keeps its flags. The extents must be reset
  // below, or size() and readAt would go on serving the old sparse data.
  File& replaced = files_[h.path];
  replaced.bytes = std::move(h.replacement);
  replaced.extents.reset();
}

void MemoryFileSystem::release(int directory) noexcept {
  // A Location's directory that goes is let go; it never fails.
  if (auto found = located_.find(directory); found != located_.end()) {
    // Logged directly and not through enter, which may throw: this runs in a destructor.
    calls_.push_back(Call{FileOp::release, found->second});
    located_.erase(found);
  }
}

void MemoryFileSystem::discard(int file) noexcept {
  // Closed or committed already: nothing is left to discard.
  auto found = open_.find(file);
  if (found == open_.end()) return;
  calls_.push_back(Call{FileOp::discard, found->second.path});
  open_.erase(found);
}

void MemoryFileSystem::removeProbed(const Location& at, const ReadFile& probed) {
  std::string path = pathAt(at);
  // The probed file must still be open, or handle throws. The comparison of paths below is by
  // spelling.
  const Handle& h = handle(static_cast<const Read&>(probed.impl()).id());
  enter(FileOp::remove, path);
  if (h.path != path) throw std::logic_error("removeProbed with a file opened elsewhere");
  auto found = files_.find(path);
  if (found == files_.end()) throw FileFailure{FileFault::notFound, "No such file or directory"};
  if (found->second.readOnly) throw FileFailure{FileFault::accessDenied, "Permission denied"};
  if (!found->second.bytes.empty()) throw FileFailure{FileFault::accessDenied, "no longer empty"};
  // The handle of the probed file stays in open_ and can still be closed, since close does not
  // look the file up.
  files_.erase(found);
}

Writability MemoryFileSystem::writability(int file) {
  Handle& h = handle(file);
  enter(FileOp::writability, h.path);
  // Looked up by path at the time of the call, so a setReadOnly made after the open is seen.
  return files_.at(h.path).readOnly ? Writability::readOnlyFile : Writability::writable;
}

DataRegion MemoryFileSystem::nextData(int file, std::uint64_t offset) {
  Handle& h = handle(file);
  enter(FileOp::nextData, h.path);
  const File& stored = files_.at(h.path);
  if (!stored.holesKnown) return {offset, DataRegion::kNoEnd};
  const std::uint64_t size = stored.size();
  // An empty region says that no data follows. With size 100, an offset of 40 in a last hole gives
  // 100 to 100, and an offset of 120 gives 120 to 120.
  const DataRegion none{std::max(offset, size), std::max(offset, size)};
  if (offset >= size) return none;
  if (!stored.extents) return {offset, size};
  // The first extent that ends after the offset, then every one that
  // touches it: one stretch of data.
  std::optional<DataRegion> found;
  for (const auto& [at, bytes] : *stored.extents) {
    const std::uint64_t end = at + bytes.size();
    if (bytes.empty() || end <= offset) continue;
    // With 4 bytes at 0, 4 at 4 and 2 at 20, offset 2 starts with 2 to 4, grows to 2 to 8 and
    // stops at 20. Stopping at the first gap is right because the map goes through the extents in
    // order of offset.
    if (!found) {
      found = DataRegion{std::max(at, offset), end};
    } else if (at <= found->end) {
      found->end = std::max(found->end, end);
    } else {
      break;
    }
  }
  return found.value_or(none);
}

}  // namespace kestam::testing
