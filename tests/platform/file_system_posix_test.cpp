// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "file_layer_probes.h"
#include "host_dir.h"
#include "platform/dos_path.h"
#include "platform/errno_faults.h"
#include "platform/posix_fd.h"
#include "platform/posix_file_system.h"
#include "platform/posix_io.h"
#include "platform/system_calls.h"
#include "spawn.h"
#include "system_call_hook.h"

namespace kestam {
namespace {

namespace fs = std::filesystem;
using testing::faultOf;
using testing::HostDir;
using testing::openByPath;
using testing::replaceByPath;
using testing::Use;
using testing::useAndClose;
using enum FileFault;

// Runs PosixFileSystem on real files in a fresh host directory and compares the outcome with what
// the host directory itself then holds. Paths go through locate, then open or replace; a delete
// takes a Location and a probe opened from it. Conditions that would disturb the test process,
// such as another user's rights or used-up descriptors, are set up in a child, and the fault met
// there is compared here. Errors of close and lseek are injected through a hook that gives the
// errno for a system call, or 0 to let it run.
std::span<const std::byte> bytesOf(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// The fault `action` meets in a child that `prepare` set up, if any.
std::optional<FileFault> faultInChild(const std::function<bool()>& prepare,
                                      const std::function<void()>& action) {
  // Drops the reason and keeps the fault, for the tests that judge nothing else.
  const auto failure = testing::failureInChild(prepare, action);
  return failure ? std::optional(failure->fault) : std::nullopt;
}

// Meant as the prepare step of faultInChild: the change of user stays in the child, and the test
// keeps its own rights for the checks afterwards.
bool becomeNobody() { return testing::becomeUser(testing::kNobody); }

// Works in a fresh host directory that is also the current directory.
class PosixFileSystemTest : public ::testing::Test {
 protected:
  // Makes the directories on the way, then writes, then sets the permissions. Being set
  // explicitly, they do not depend on the umask, and coming last, a read-only mode cannot hinder
  // the write.
  void put(const std::string& name, const std::string& bytes,
           fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(fs::path(host / name).parent_path());
    host.write(name, bytes);
    fs::permissions(host / name, perms);
  }

  // Reads through the file layer, so that the lookup of the name is tested along with the content.
  // The string is cut to the count readAt returns, so a short read shows as a shorter string and
  // not as trailing NULs.
  std::string contents(std::string_view path) {
    ReadFile file = openByPath(files, path, OpenMode::readOnly);
    std::string bytes(static_cast<std::size_t>(file.size()), '\0');
    const std::size_t n = file.readAt(0, std::as_writable_bytes(std::span(bytes)));
    file.close();
    bytes.resize(n);
    return bytes;
  }

  // Lists names as the host stores them, without the file layer's matching of case. A set makes
  // the comparison independent of the order in which the directory gives them. Without an argument
  // it lists the host directory itself.
  std::set<std::string> entries(const std::string& directory = "") const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(host / directory))
      names.insert(entry.path().filename().string());
    return names;
  }

  // The order of these three members matters: the directory must exist before it is entered, and
  // files must be made after that, because it holds on to the working directory it starts in. They
  // are destroyed in reverse order.
  HostDir host;
  testing::WorkingDirectory inHost{host.path()};
  PosixFileSystem files;
};

// Three spellings of one name, and two of one directory.
class DosPathRules : public PosixFileSystemTest {
 protected:
  // In byte order the spellings are "Users.dat", "uSERS.DAT", "users.dat", since capitals sort
  // before small letters. The contents differ, so reading one tells which entry was matched. The
  // host's file system must tell case apart for these entries to exist side by side.
  DosPathRules() {
    put("Host/Users.dat", "A");
    put("Host/users.dat", "B");
    put("Host/uSERS.DAT", "C");
    put("SUB/F", "upper");
    put("Sub/F", "mixed");
    put("Data/Menu.mnu", "menu");
  }
};

TEST_F(DosPathRules, NamesAreFoundWithBackslashesAndInAnyCase) {
  // The host's absolute path with its slashes turned round, to show that an absolute path may be
  // written with either separator.
  std::string backslashed = host.path();
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');
  // "sub" matches no directory exactly, so "SUB" wins over "Sub" and F reads "upper"; "Sub" is
  // exact and leads to "mixed". "DATA\.\..\data" enters Data, stays, goes back up and enters Data
  // again.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Host\\users.dat", "B"},  // exact spellings win
      {"Host/uSERS.DAT", "C"},
      {"Host\\USERS.DAT", "A"},  // otherwise the least in byte order
      {"HOST\\UsErS.dAt", "A"},
      {"sub\\F", "upper"},  // directories too: "SUB" before "Sub"
      {"Sub\\f", "mixed"},
      {"data\\MENU.MNU", "menu"},
      {"DATA\\.\\..\\data/menu.MNU", "menu"},
      {"Data\\\\Menu.mnu", "menu"},
      {host.path() + "/host/users.DAT", "A"},
      {backslashed + "\\HOST\\users.dat", "B"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(contents(path), expected);
  }
}

TEST_F(DosPathRules, FaultsByPath) {
  enum class Op { read, replace, locate };
  struct Case {
    Op op;
    std::string path;
    FileFault fault;
  };
  const std::vector<Case> cases = {
      {Op::read, "Host\\Missing.dat", notFound},
      {Op::read, "", notFound},
      {Op::read, "Nowhere\\USERS.DAT", pathNotFound},
      {Op::replace, "Nowhere\\USERS.DAT", pathNotFound},
      {Op::locate, "Host\\Nowhere\\X", pathNotFound},
      {Op::locate, "Nowhere\\X", pathNotFound},
      {Op::read, "Nowhere\\", pathNotFound},
      {Op::read, "Host\\users.dat\\X", pathNotFound},  // a file is no directory
      {Op::replace, "HOST\\USERS.DAT\\X", pathNotFound},
      {Op::read, "Host\\users.dat\\", pathNotFound},
      {Op::read, "C:\\Host\\users.dat", pathNotFound},
      {Op::replace, "c:NEW.BBS", pathNotFound},
      {Op::read, "Host", accessDenied},  // a directory is no file
      {Op::read, "host\\", accessDenied},
      {Op::replace, "Host", accessDenied},
      {Op::read, "Host\\*.dat", badName},
      {Op::locate, "Host\\users.da?", badName},
      {Op::replace, "NEW?.BBS", badName},
      {Op::locate, "*", badName},
      {Op::replace, "NEW\x01.BBS", badName},
      {Op::replace, "NEW.BBS\x1f", badName},
      {Op::locate, "NEW\x7f.BBS", badName},
      {Op::replace, std::string("NEW.BBS\0.X", 10), badName},
      {Op::read, "C:*", badName},
  };
  // Taken before the first case, so that a file created by a replace that then fails would show up
  // as an extra name.
  const auto before = entries();
  const auto hostBefore = entries("Host");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto fault = faultOf([&] {
      // Closing and committing happen inside faultOf as well, so a failure at any step of the
      // operation counts as its fault.
      switch (c.op) {
        case Op::read:
          openByPath(files, c.path, OpenMode::readOnly).close();
          break;
        case Op::replace:
          replaceByPath(files, c.path).commit();
          break;
        case Op::locate:
          files.locate(c.path);
          break;
      }
    });
    EXPECT_EQ(fault, c.fault);
  }
  // A failed operation leaves everything as it was.
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(entries("Host"), hostBefore);
  // A name such as "HOST\USERS.DAT\X" passes by this file, which must not have been emptied on the
  // way.
  EXPECT_EQ(host.read("Host/Users.dat"), "A");
}

// A directory is matched in any case even when the file is new: "host\New.BBS" lands in Host, and
// New.BBS keeps its spelling because nothing there matches it.
TEST_F(DosPathRules, NewFilesKeepTheSpellingGivenAndOldOnesAreMatched) {
  PendingReplacement file = replaceByPath(files, "host\\New.BBS");
  file.write(bytesOf("new"));
  file.commit();
  // Committed without a write, the new file is left empty.
  replaceByPath(files, "HOST\\Menu.MNU").commit();
  // Replacing and removing act on the one entry the name matches.
  file = replaceByPath(files, "host\\USERS.DAT");
  file.write(bytesOf("Z"));
  file.commit();
  EXPECT_EQ(host.read("Host/Users.dat"), "Z");
  // Users.dat holds "Z" by now, and removeProbed deletes none but an empty file, so it is emptied
  // first.
  replaceByPath(files, "host\\USERS.DAT").commit();
  Location users = files.locate("HOST\\USERS.dat");
  ReadFile probe = files.open(users, OpenMode::readOnly);
  // The probe must still be open here: it is what the entry is compared with before the delete.
  files.removeProbed(users, probe);
  probe.close();
  // Users.dat alone is gone; the two other spellings of its name are untouched.
  EXPECT_EQ(entries("Host"),
            (std::set<std::string>{"New.BBS", "Menu.MNU", "users.dat", "uSERS.DAT"}));
  EXPECT_EQ(host.read("Host/New.BBS"), "new");
  EXPECT_EQ(host.read("Host/users.dat"), "B");
  EXPECT_EQ(host.read("Host/uSERS.DAT"), "C");
}

TEST_F(PosixFileSystemTest, PathsUpTo129BytesAsGivenWhereverTheRunStarts) {
  // The host's programs see the path as given: how deep the directory the
  // run started in lies does not count.
  std::string deep = host.path();
  // Adds 41 characters a round, a slash and 40 letters, until the path has at least 300. The
  // directories are made one at a time because create_directory makes a single level.
  while (deep.size() < 300) {
    deep += "/" + std::string(40, 'd');
    fs::create_directory(deep);
  }
  const testing::WorkingDirectory inDeep(deep);
  // Made there, so that it holds that directory.
  PosixFileSystem deepFiles;
  fs::create_directory("Sub");
  const std::size_t limit = kLongestPath;
  const auto name = [](std::size_t n) { return std::string(n, 'N'); };
  // With a limit of 129, "Sub\" and 125 letters make 129 and fit, while "sub/" and 126 make 130
  // and do not. A leading ".\" counts too: ".\C" and 126 letters are 129.
  const std::vector<std::pair<std::string, bool>> cases = {
      {name(limit), true},
      {name(limit + 1), false},
      {"Sub\\" + name(limit - 4), true},
      {"sub/" + name(limit - 3), false},
      {".\\C" + name(limit - 3), true},
      {".\\D" + name(limit - 2), false},
      // Absolute, the deep directory alone is too long.
      {deep + "/A", false},
  };
  for (const auto& [path, fits] : cases) {
    SCOPED_TRACE(path);
    const auto fault = faultOf([&] { replaceByPath(deepFiles, path).commit(); });
    EXPECT_EQ(fault, fits ? std::nullopt : std::optional(badName));
  }
  // Lists the deep directory directly, so a file left behind by a refused path would be seen. The
  // file inside Sub is looked for separately.
  std::set<std::string> made;
  for (const auto& entry : fs::directory_iterator(deep))
    made.insert(entry.path().filename().string());
  EXPECT_EQ(made, (std::set<std::string>{"Sub", name(limit), "C" + name(limit - 3)}));
  EXPECT_TRUE(fs::exists(fs::path(deep) / "Sub" / name(limit - 4)));
  // The limit holds for a file that is there as well.
  std::ofstream(name(limit + 1)) << "long";
  EXPECT_EQ(faultOf([&] { openByPath(deepFiles, name(limit + 1), OpenMode::readOnly); }), badName);
}

TEST_F(PosixFileSystemTest, RefusalsToAnUnprivilegedUser) {
  // Changing to another user takes root's rights, and so does reading what that user may not.
  KESTAM_SKIP_UNLESS_ROOT();
  constexpr auto all = fs::perms::all;
  put("Private", "p");
  put("ReadOnly", "r", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  put("Locked/F", "f");
  put("Closed/F", "f", all);
  put("Closed/EMPTY", "", all);
  fs::permissions(host / "Locked", fs::perms::owner_all);
  // Others may still list and search Closed but not change its entries. Its files have mode 0777,
  // so a refusal there comes from the directory and not from the file.
  fs::permissions(host / "Closed", all & ~(fs::perms::group_write | fs::perms::others_write));
  struct Case {
    std::string name;
    std::function<void(PosixFileSystem&)> action;
    std::optional<FileFault> fault;
  };
  const std::vector<Case> cases = {
      {"read private", [](auto& f) { openByPath(f, "PRIVATE", OpenMode::readOnly); }, accessDenied},
      {"replace read-only", [](auto& f) { replaceByPath(f, "ReadOnly"); }, accessDenied},
      {"read read-only", [](auto& f) { openByPath(f, "ReadOnly", OpenMode::readOnly); },
       std::nullopt},
      {"unsearchable directory", [](auto& f) { openByPath(f, "Locked\\F", OpenMode::readOnly); },
       accessDenied},
      {"replace in closed directory", [](auto& f) { replaceByPath(f, "closed\\G"); }, accessDenied},
      {"remove from closed directory",
       [](auto& f) {
         // Finding and opening the file succeed, as Closed can be searched and the file read. It
         // is empty, so its content is no ground for refusal either, and accessDenied comes from
         // the delete.
         Location at = f.locate("CLOSED\\empty");
         f.removeProbed(at, f.open(at, OpenMode::readOnly));
       },
       accessDenied},
      // The file is there and may be written: the directory is not asked.
      {"replace in closed directory, the file there",
       [](auto& f) { replaceByPath(f, "Closed\\F"); }, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each action gets a child of its own, so the change of user does not carry over to the next
    // case or to the checks below.
    EXPECT_EQ(faultInChild(becomeNobody, [&] { c.action(files); }), c.fault);
  }
  EXPECT_TRUE(host.exists("Closed/F"));
  EXPECT_TRUE(host.exists("Closed/EMPTY"));
  EXPECT_FALSE(host.exists("Closed/G"));
}

TEST_F(PosixFileSystemTest, NoFreeDescriptor) {
  put("USERS.DAT", "u");
  // With descriptors to spare it works. (This also lets the sanitizer's
  // type check pass in the child, which needs descriptors of its own.)
  openByPath(files, "users.dat", OpenMode::readOnly).close();
  replaceByPath(files, "NEW.BBS");  // begun and discarded
  // Runs in the child, so this process keeps its descriptors for the cases that follow.
  const auto noDescriptors = testing::useUpDescriptors;
  EXPECT_EQ(
      faultInChild(noDescriptors, [&] { openByPath(files, "users.dat", OpenMode::readOnly); }),
      noHandle);
  EXPECT_EQ(faultInChild(noDescriptors, [&] { replaceByPath(files, "NEW.BBS"); }), noHandle);
  // The walk needs one for each directory it opens; the working directory
  // it holds already.
  fs::create_directory(host / "Sub");
  // Sub exists and would be found; the fault comes from having no descriptor to open it with.
  EXPECT_EQ(faultInChild(noDescriptors, [&] { files.locate("SUB\\NEW.MNU"); }), noHandle);
  EXPECT_EQ(faultInChild(noDescriptors, [&] { files.locate("NEW.MNU"); }), std::nullopt);
}

// Opening /dev/full succeeds and a write to it fails with ENOSPC, so the fault must appear at the
// write and not earlier. The commit after it stands outside faultOf: a failure there would fail
// the test.
TEST_F(PosixFileSystemTest, WritingThroughALinkToAFullDeviceIsDiskFull) {
  fs::create_symlink("/dev/full", host / "Bull.BBS");
  PendingReplacement file = replaceByPath(files, "BULL.BBS");
  EXPECT_EQ(faultOf([&] { file.write(bytesOf("@X0F")); }), diskFull);
  file.commit();
}

TEST_F(PosixFileSystemTest, ErrorsOfTheSystemItself) {
  // The link points to itself, so following it never arrives and the system gives ELOOP.
  fs::create_symlink("Loop", host / "Loop");
  const testing::BoundSocket listener(host / "Sock");
  const testing::HostDir programs;
  const std::string busy = programs / "SLEEP";
  const testing::ImageRunner runner(busy);
  // Without a running program, the image could be opened for writing and the ETXTBSY case would
  // prove nothing.
  ASSERT_TRUE(runner.running());

  // "loop" and "SOCK" differ in case from the entries planted, so the name is matched first and
  // the system's error is met after that.
  const std::vector<std::tuple<std::string, Use, FileFault>> cases = {
      {"loop", Use::readOnly, pathNotFound},  // ELOOP
      {"Loop\\X", Use::replace, pathNotFound},
      // ENXIO, which a device that is not there also gives: a socket is
      // no file at all.
      {"SOCK", Use::readOnly, accessDenied},
      {"Sock", Use::replace, accessDenied},
      {busy, Use::replace, sharingViolation},  // ETXTBSY
  };
  // The build tree need not be a place root trusts: the kernel decides.
  PosixFileSystem kernel(Trust::kernel);
  for (const auto& [path, use, fault] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(faultOf([&] { useAndClose(kernel, path, use); }), fault);
  }
}

TEST_F(PosixFileSystemTest, ReadAtFillsTheBufferUpToTheEnd) {
  std::string bytes(1024 * 1024 + 10, '\0');
  // The term i / 251 breaks the pattern's period: i * 7 alone repeats every 256 bytes, and a read
  // misplaced by 256 would then look right.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  put("USERS.DAT", bytes);
  ReadFile file = openByPath(files, "users.dat", OpenMode::readOnly);
  EXPECT_EQ(file.size(), static_cast<std::int64_t>(bytes.size()));
  std::vector<std::byte> buffer(1024 * 1024);
  // The file has 1 MiB + 10 bytes. From offset 10 a full buffer just fits; from 418 the rest is 1
  // MiB - 408; from 1 MiB it is 10. At the end or past it the count is 0, without a fault.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, buffer.size()}, {10, buffer.size()}, {418, buffer.size() - 408},
      {1024 * 1024, 10},  {bytes.size(), 0},   {5'000'000, 0}};
  for (const auto& [offset, expected] : cases) {
    SCOPED_TRACE(offset);
    // An ASSERT, because the comparison below relies on the count being right.
    ASSERT_EQ(file.readAt(offset, buffer), expected);
    // With nothing read the offset may lie far past the string, as 5,000,000 does, and must not be
    // used to form a pointer.
    if (expected > 0) {
      EXPECT_EQ(std::memcmp(buffer.data(), bytes.data() + offset, expected), 0);
    }
  }
  file.close();
}

TEST_F(PosixFileSystemTest, NextDataTellsTheHolesOfASparseFile) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // 8 KiB of data, a hole, 4 KiB of data at 1 MiB, a hole to 4 MiB.
  put("USERS.DAT", std::string(8192, 'a'));
  {
    // Written through a raw descriptor, as the holes need a write at an offset. The block closes
    // it before the file layer opens the file.
    const posix::Fd raw(::open((host / "USERS.DAT").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(raw.valid());
    const std::string more(4096, 'b');
    ASSERT_EQ(::pwrite(raw.get(), more.data(), more.size(), kMiB), 4096);
    // Lengthening the file without writing leaves a hole from 1 MiB + 4096 to 4 MiB.
    ASSERT_EQ(::ftruncate(raw.get(), 4 * kMiB), 0);
    // A file system that does not track holes reports the first one at the end of the file, 4 MiB,
    // and the offsets expected below would not hold.
    if (::lseek(raw.get(), 0, SEEK_HOLE) != 8192)
      GTEST_SKIP() << "the file system here does not tell holes apart";
  }
  put("DENSE.DAT", std::string(5000, 'c'));
  ReadFile sparse = openByPath(files, "USERS.DAT", OpenMode::readOnly);
  ReadFile dense = openByPath(files, "DENSE.DAT", OpenMode::readOnly);
  const struct {
    // A reference, so that the cases share the two open files.
    ReadFile& file;
    std::uint64_t offset;
    std::uint64_t begin, end;
  } cases[] = {
      {sparse, 0, 0, 8192},
      {sparse, 100, 100, 8192},
      {sparse, 8192, kMiB, kMiB + 4096},
      {sparse, kMiB + 4096, 4 * kMiB, 4 * kMiB},  // a hole up to the end
      {sparse, 5 * kMiB, 5 * kMiB, 5 * kMiB},     // past the end
      {dense, 0, 0, 5000},
      {dense, 4999, 4999, 5000},
      {dense, 5000, 5000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    // Inside data the region begins at the offset asked for; inside a hole it begins at the next
    // data. With no data left it is empty: begin and end are both the file's size, or the offset
    // itself when that lies past the end.
    const DataRegion region = c.file.nextData(c.offset);
    EXPECT_EQ(region.begin, c.begin);
    EXPECT_EQ(region.end, c.end);
  }
  // A file stored whole is known to be all data without asking where its
  // holes are: with every lseek failed, only the sparse file's answer fails.
  std::optional<testing::SystemCallHook> noLseek(std::in_place, [](posix::SystemCall call) {
    // EIO makes an lseek fail with that errno; 0 lets the other calls through.
    return call == posix::SystemCall::lseek ? EIO : 0;
  });
  const DataRegion whole = dense.nextData(10);
  const auto sparseFault = faultOf([&] { sparse.nextData(0); });
  // The hook is dropped before the checks, so that its effect is limited to the two calls above.
  noLseek.reset();
  EXPECT_EQ(whole.begin, 10u);
  EXPECT_EQ(whole.end, 5000u);
  EXPECT_EQ(sparseFault, deviceError);
  sparse.close();
  dense.close();
}

TEST_F(PosixFileSystemTest, ReplaceKeepsOnlyWhatIsWrittenAndAFailedCloseIsReported) {
  put("OLD.BBS", "old content");
  PendingReplacement file = replaceByPath(files, "Old.Bbs");
  file.write(bytesOf("ab"));
  // An empty write must neither fail nor end the content: "ab", nothing and "c" give "abc".
  file.write({});
  file.write(bytesOf("c"));
  file.commit();
  // Old bytes past the new ones are gone once it is closed.
  EXPECT_EQ(host.read("OLD.BBS"), "abc");
  replaceByPath(files, "OLD.BBS").commit();
  EXPECT_EQ(host.read("OLD.BBS"), "") << "nothing written, nothing kept";

  ReadFile read = openByPath(files, "OLD.BBS");
  // This hook is shared by the whole process. While it is set, other closes that go through it
  // fail too, so it is set just before the one close under test.
  posix::systemCallFault = [](posix::SystemCall call) {
    return call == posix::SystemCall::close ? EIO : 0;
  };
  const auto closeFault = faultOf([&] { read.close(); });
  // Cleared before the checks, so that no later close meets the fault.
  posix::systemCallFault = nullptr;
  EXPECT_EQ(closeFault, deviceError);
  EXPECT_FALSE(read.isOpen()) << "closed all the same";
  // After EINTR the descriptor is gone as well, and no failure.
  read = openByPath(files, "OLD.BBS");
  posix::systemCallFault = [](posix::SystemCall call) {
    return call == posix::SystemCall::close ? EINTR : 0;
  };
  const auto interrupted = faultOf([&] { read.close(); });
  posix::systemCallFault = nullptr;
  EXPECT_EQ(interrupted, std::nullopt);
}

/// This process's descriptors of `path`, by /proc/self/fd.
std::vector<int> descriptorsOf(const fs::path& path) {
  // The path must exist, since fs::canonical throws for one that does not.
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The error code keeps an entry that cannot be read from throwing; such an entry is skipped.
    const fs::path target = fs::read_symlink(entry.path(), error);
    // The links in /proc give resolved paths, so the path asked for is resolved too before they
    // are compared.
    if (!error && target == fs::canonical(path))
      found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

TEST_F(PosixFileSystemTest, CreatedFilesAreOrdinaryAndHandlesCloseOnExec) {
  // With umask 027, a file created with mode 0666 ends up as 0640. The old mask is put back before
  // the first check, as it belongs to the whole process.
  const mode_t previous = umask(027);
  replaceByPath(files, "USERS.DAT").commit();
  umask(previous);
  const auto status = fs::status(host / "USERS.DAT");
  EXPECT_EQ(status.permissions(), static_cast<fs::perms>(0640));
  EXPECT_EQ(fs::file_size(host / "USERS.DAT"), 0u);

  Location at = files.locate("users.dat");
  ReadFile file = files.open(at, OpenMode::readOnly);
  const std::vector<int> opened = descriptorsOf(host / "USERS.DAT");
  const std::vector<int> directories = descriptorsOf(host.path());
  ASSERT_EQ(opened.size(), 1u);
  // With an empty list the loop below would check nothing and pass.
  ASSERT_FALSE(directories.empty());
  for (const int fd : directories) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // Close-on-exec is a flag of the descriptor, read with F_GETFD; O_NONBLOCK is a status flag of
  // the open file, read with F_GETFL.
  EXPECT_NE(fcntl(opened[0], F_GETFD) & FD_CLOEXEC, 0);
  // Read without blocking, so that no read can hang.
  EXPECT_NE(fcntl(opened[0], F_GETFL) & O_NONBLOCK, 0);
  file.close();
}

// --- deleting the probed file -------------------------------------------------

TEST_F(PosixFileSystemTest, RemoveProbedDeletesOnlyTheEmptyFileItProbed) {
  // The reason shared by the cases in which the name now stands for something other than the file
  // probed.
  const std::string kept = "no longer the file that was found empty, so it is not deleted";
  struct Case {
    const char* what;
    // Done between the probe and the delete, in the directory M.
    std::function<void(const HostDir&)> meanwhile;
    std::optional<FileFault> fault;
    std::string reason;
    // What M holds afterwards, name by name, "" for a directory.
    std::map<std::string, std::string> left;
  };
  const std::vector<Case> cases = {
      {"nothing", nullptr, std::nullopt, "", {{"OTHER", ""}}},
      {"renamed over by another empty file",
       [](const HostDir& h) {
         // The new file is just as empty, so emptiness cannot tell the two apart; the delete has
         // to compare the file's identity with the probe's.
         h.write("M/NEW", "");
         fs::rename(h / "M/NEW", h / "M/EXTPROT.MNU");
       },
       accessDenied,
       kept,
       {{"EXTPROT.MNU", ""}, {"OTHER", ""}}},
      {"written to",
       [](const HostDir& h) { std::ofstream(h / "M/EXTPROT.MNU") << "Q Quill,Q\r\n"; },
       accessDenied,
       "no longer empty, so it is not deleted",
       {{"EXTPROT.MNU", "Q Quill,Q\r\n"}, {"OTHER", ""}}},
      {"replaced by a link to the file",
       [](const HostDir& h) {
         // Following the link would lead to the very file that was probed, still empty. The name
         // itself is now a link, though, so both must stay.
         fs::rename(h / "M/EXTPROT.MNU", h / "M/MOVED");
         fs::create_symlink("MOVED", h / "M/EXTPROT.MNU");
       },
       accessDenied,
       kept,
       {{"EXTPROT.MNU", "-> MOVED"}, {"MOVED", ""}, {"OTHER", ""}}},
      {"replaced by a FIFO",
       [](const HostDir& h) {
         // The open probe keeps the removed file's inode in use, so the FIFO cannot be given the
         // same inode number.
         fs::remove(h / "M/EXTPROT.MNU");
         ASSERT_EQ(::mkfifo((h / "M/EXTPROT.MNU").c_str(), 0644), 0);
       },
       accessDenied,
       kept,
       {{"EXTPROT.MNU", "FIFO"}, {"OTHER", ""}}},
      {"replaced by a directory",
       [](const HostDir& h) {
         fs::remove(h / "M/EXTPROT.MNU");
         fs::create_directory(h / "M/EXTPROT.MNU");
       },
       accessDenied,
       std::strerror(EISDIR),
       {{"EXTPROT.MNU", "directory"}, {"OTHER", ""}}},
      {"deleted",
       [](const HostDir& h) { fs::remove(h / "M/EXTPROT.MNU"); },
       notFound,
       std::strerror(ENOENT),
       {{"OTHER", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases leave different entries behind, so M is built anew for each.
    fs::remove_all(host / "M");
    put("M/EXTPROT.MNU", "");
    put("M/OTHER", "");
    Location at = files.locate("m\\extprot.mnu");
    ReadFile probe = files.open(at, OpenMode::readOnly);
    // The first case has nothing to do here and holds a null function, which must not be called.
    if (c.meanwhile) c.meanwhile(host);
    // Takes the whole failure, since the reason is compared as well as the fault.
    const auto failure = testing::failureOf([&] { files.removeProbed(at, probe); });
    probe.close();
    EXPECT_EQ(failure ? std::optional(failure->fault) : std::nullopt, c.fault);
    if (failure) {
      EXPECT_EQ(failure->reason, c.reason);
    }
    std::map<std::string, std::string> left;
    for (const auto& entry : fs::directory_iterator(host / "M")) {
      const std::string name = entry.path().filename().string();
      // Links are tested first because the other tests follow them, and a link to a file would be
      // listed as that file. A FIFO must be recognised before the last branch, where opening it to
      // read would wait for a writer.
      if (entry.is_symlink())
        left[name] = "-> " + fs::read_symlink(entry.path()).string();
      else if (entry.is_fifo())
        left[name] = "FIFO";
      else if (entry.is_directory())
        left[name] = "directory";
      else
        left[name] = host.read("M/" + name);
    }
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(PosixFileSystemTest, RemoveProbedDeletesWhereTheWalkLedAndOnlyTheFileProbed) {
  put("M/EXTPROT.MNU", "");
  put("M/EMPTY", "");
  Location menu = files.locate("M\\EXTPROT.MNU");
  ReadFile probe = files.open(menu, OpenMode::readOnly);
  // Another empty file's probe does not let the menu go.
  Location other = files.locate("M\\EMPTY");
  ReadFile otherProbe = files.open(other, OpenMode::readOnly);
  // Both files are empty and both probes open, so the refusal rests on the probe belonging to
  // another file.
  const auto failure = testing::failureOf([&] { files.removeProbed(menu, otherProbe); });
  // An ASSERT, as the next line reads the failure.
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->fault, accessDenied);
  EXPECT_TRUE(host.exists("M/EXTPROT.MNU"));
  // The directory walked is moved away, and another with an empty menu
  // takes its name: the delete goes where the walk led.
  fs::rename(host / "M", host / "MOVED");
  put("M/EXTPROT.MNU", "");
  // The Location stands for the directory that was walked, not for its name, so the delete takes
  // place in what is now MOVED.
  files.removeProbed(menu, probe);
  probe.close();
  otherProbe.close();
  EXPECT_FALSE(host.exists("MOVED/EXTPROT.MNU"));
  EXPECT_TRUE(host.exists("MOVED/EMPTY"));
  // The menu in the new M has the same path as the one located, yet it was never probed and must
  // remain.
  EXPECT_TRUE(host.exists("M/EXTPROT.MNU"));
}

}  // namespace
}  // namespace kestam
