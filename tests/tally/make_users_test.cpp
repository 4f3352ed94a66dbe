// SPDX-License-Identifier: MIT
// kestam-mkusers, the built tool, against the records the shared builder
// makes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_dir.h"
#include "spawn.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;
using tools::userRecords;

// Runs the built kestam-mkusers in a child process and checks its exit status, its two output
// streams and the files it leaves, mostly against bytes made by userRecords. runTool does the
// running: the tool works inside the test's HostDir, so a relative name such as USERS.DAT lands
// there, next to the captured .stdout and .stderr. The ExistingOutput fixture plants an old file
// with a known time stamp before each of its tests, so that a refused or failed run can be shown
// to have left it alone. The tests expect status 2 for a malformed command line, and 1 for a
// refused or failed output or too many records.
struct ToolRun {
  int exitStatus = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

// A run that goes on writing is stopped by these, and then ends by a
// signal rather than with the status a test wants.
constexpr unsigned kRunSeconds = 60;
// 64 MiB, far above the largest file a passing test makes: 3000 records of 1024 bytes, about 3 MB.
constexpr rlim_t kFileBytes = rlim_t{64} << 20;

// `args` is taken by value because execv wants mutable char pointers, which point into these
// strings. Status 125 means the limit could not be set, 126 that the streams or the directory
// could not be set up, and 127 that the tool did not start, so none of them passes for a status
// the tests expect.
ToolRun runTool(const HostDir& dir, std::vector<std::string> args, rlim_t fileBytes = kFileBytes) {
  const std::string outPath = dir / ".stdout", errPath = dir / ".stderr";
  const pid_t child = fork();
  if (child == 0) {
    // Limits and a pending alarm both survive execv, so what is set here binds the tool itself.
    // The size limit holds for each file the tool writes, the captured streams included.
    const rlimit fileSize{fileBytes, fileBytes};
    if (setrlimit(RLIMIT_FSIZE, &fileSize) != 0) _exit(125);
    alarm(kRunSeconds);
    // Opened before the chdir, so the paths mean the same here as in the parent. O_TRUNC drops
    // what an earlier run in the same directory wrote, so a ToolRun holds the output of one run
    // only.
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
        chdir(dir.path().c_str()) != 0)
      _exit(126);
    std::vector<char*> argv{const_cast<char*>("kestam-mkusers")};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    testing::execTarget(KESTAM_MKUSERS, argv.data());
    // Reached only when the exec failed. _exit rather than exit, so that the child does not flush
    // stdio buffers or run exit handlers it inherited from the test program.
    _exit(127);
  }
  ToolRun run;
  // The wait comes before the reads, since the captured files are complete only once the child has
  // ended.
  run.exitStatus = testing::exitStatusOf(child);
  run.output = dir.read(".stdout");
  run.errors = dir.read(".stderr");
  return run;
}

// Takes the 16-bit little-endian field at offset 418 of each whole 1024-byte record; a shorter
// tail is ignored. Bytes 5A 01 give 90 + 256 = 346, and FF FF gives 65535, which the cast turns
// into -1. Without the casts to unsigned char, a low byte of 80 or more could be sign-extended and
// overwrite the high one.
std::vector<std::int16_t> fieldsOf(const std::string& file) {
  std::vector<std::int16_t> values;
  for (std::size_t at = 0; at + 1024 <= file.size(); at += 1024) {
    values.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(file[at + 418]) |
                                               static_cast<unsigned char>(file[at + 419]) << 8));
  }
  return values;
}

// A letter stands for its character code, so "90" and "Z" both give 90. "A=2,0=1" expands in place
// to 65, 65, 0, "-1" is a value and not an option, and "-2=0" adds no record.
TEST(MakeUsers, WritesTheValuesInTheOrderGiven) {
  HostDir dir;
  const ToolRun run = runTool(dir, {"--output", "USERS.DAT", "90", "Z", "-1", "346", "0",
                                    "--counts", "A=2,0=1", "K", "--counts", "-2=0"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(dir.read("USERS.DAT"),
            userRecords(std::vector<std::int16_t>{90, 90, -1, 346, 0, 65, 65, 0, 75}));
}

TEST(MakeUsers, WritesToStandardOutputWithoutAnOutputFile) {
  HostDir dir;
  const ToolRun run = runTool(dir, {"--counts", "X=3"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, userRecords(std::vector<std::int16_t>{'X', 'X', 'X'}));
}

TEST(MakeUsers, DrawsARepeatableMixOfKeys) {
  HostDir dir;
  ASSERT_EQ(runTool(dir, {"--random", "3000", "--seed", "7", "-o", "A.DAT"}).exitStatus, 0);
  // The same seed with the options the other way round, so their order must not affect the draw.
  ASSERT_EQ(runTool(dir, {"--seed", "7", "--random", "3000", "-o", "B.DAT"}).exitStatus, 0);
  ASSERT_EQ(runTool(dir, {"--random", "3000", "--seed", "8", "-o", "C.DAT"}).exitStatus, 0);
  const std::string file = dir.read("A.DAT");
  ASSERT_EQ(file.size(), 3000u * 1024);
  EXPECT_EQ(dir.read("B.DAT"), file);
  EXPECT_NE(dir.read("C.DAT"), file);

  const std::vector<std::int16_t> values = fieldsOf(file);
  // Every byte but the field is the builder's, so non-zero and varied.
  EXPECT_EQ(file, userRecords(values));
  std::map<std::int16_t, int> seen;
  for (std::int16_t v : values) ++seen[v];
  const std::set<std::int16_t> mix = {'Z', 0,   'K', 'X', 'Y', 'Q', 'F',
                                      'G', 'T', 'A', 'H', 1,   346, -1};
  // No value outside the mix here, and as many distinct values as the mix has below, together mean
  // that the two sets are equal.
  for (const auto& [value, times] : seen) EXPECT_TRUE(mix.count(value)) << value;
  // 1 % of 3000 draws is 30, so even the rarest value turns up.
  EXPECT_EQ(seen.size(), mix.size());
  // Expects 1140 within 120, and 420 within 90 for the next, each more than four standard
  // deviations wide. seen[...] would add a missing key, so these come after the size check.
  EXPECT_NEAR(seen['Z'], 3000 * 0.38, 120);
  EXPECT_NEAR(seen[0], 3000 * 0.14, 90);
}

// Each bad argument follows a good value and output name, so the tool has something it could write
// before it meets the bad one. 70000 and -32769 lie outside the 16-bit field, the second by one.
TEST(MakeUsers, RefusesBadArgumentsBeforeWritingAnything) {
  const std::vector<std::vector<std::string>> refused = {
      {"70000"},         {"-32769"},          {"ZZ"},
      {"--counts", "Z"}, {"--counts", "Z=x"}, {"--counts", "=3"},
      {"--random"},      {"--random", "-1"},  {"--seed", "x", "--random", "2"},
      {"--bogus"}};
  for (std::vector<std::string> args : refused) {
    HostDir dir;
    // Kept before the insert below, after which the front would be "1" in every case.
    const std::string shown = args.front();
    args.insert(args.begin(), {"1", "-o", "USERS.DAT"});
    const ToolRun run = runTool(dir, args);
    EXPECT_EQ(run.exitStatus, 2) << shown;
    EXPECT_NE(run.errors.find("kestam-mkusers: "), std::string::npos) << shown;
    EXPECT_FALSE(dir.exists("USERS.DAT")) << shown;
  }
}

TEST(MakeUsers, ExplainsItself) {
  HostDir dir;
  const ToolRun run = runTool(dir, {"--help"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output.rfind("Usage: kestam-mkusers", 0), 0u);
}

TEST(MakeUsers, ShowsTheProjectVersion) {
  HostDir dir;
  const ToolRun run = runTool(dir, {"--version"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output, std::string("kestam-mkusers ") + KESTAM_PROJECT_VERSION + "\n");
  EXPECT_EQ(run.errors, "");
}

// --- an existing output file ----------------------------------------------------

/// The modification time of `path`, to the nanosecond.
timespec modifiedAt(const std::string& path) {
  struct stat info {};
  // lstat looks at the name itself and does not follow a link. A failure is recorded without
  // ending the test, and the time returned is then zero.
  if (::lstat(path.c_str(), &info) != 0) ADD_FAILURE() << "cannot stat " << path;
  return info.st_mtim;
}

class ExistingOutput : public ::testing::Test {
 protected:
  // An old file, with a time stamp no run of the tool could give it.
  void SetUp() override {
    dir.write("USERS.DAT", kOld);
    // Set after the write, which would itself move the modification time. The first entry is the
    // access time, the second the modification time.
    const timespec old[2] = {kOldTime, kOldTime};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "USERS.DAT").c_str(), old, 0), 0);
  }
  void expectOldFileUntouched() {
    // A tool that wrote on would leave megabytes, too many to print.
    const std::string contents = dir.read("USERS.DAT");
    EXPECT_TRUE(contents == kOld) << "USERS.DAT changed, to " << contents.size() << " bytes";
    // The time shows up a rewrite that put the same bytes back, which the comparison of contents
    // would miss.
    const timespec now = modifiedAt(dir / "USERS.DAT");
    EXPECT_EQ(now.tv_sec, kOldTime.tv_sec);
    EXPECT_EQ(now.tv_nsec, kOldTime.tv_nsec);
  }

  static constexpr timespec kOldTime{1'000'000'000, 123'456'789};
  const std::string kOld = "an older user file, shorter than one record\r\n";
  HostDir dir;
};

TEST_F(ExistingOutput, IsRefusedAndKeptToTheByteWithoutForce) {
  for (const char* option : {"-o", "--output"}) {
    const ToolRun run = runTool(dir, {option, "USERS.DAT", "Z", "--counts", "X=3"});
    EXPECT_EQ(run.exitStatus, 1) << option;
    EXPECT_EQ(run.errors, "kestam-mkusers: USERS.DAT: exists; use --force to replace it\n")
        << option;
    EXPECT_EQ(run.output, "") << option;
    expectOldFileUntouched();
  }
}

TEST_F(ExistingOutput, IsRefusedWhenEmptyOrALinkEvenToNowhere) {
  dir.write("EMPTY.DAT", "");
  ASSERT_EQ(::symlink("USERS.DAT", (dir / "LINK.DAT").c_str()), 0);
  ASSERT_EQ(::symlink("MISSING.DAT", (dir / "DANGLING.DAT").c_str()), 0);
  for (const char* name : {"EMPTY.DAT", "LINK.DAT", "DANGLING.DAT"}) {
    const ToolRun run = runTool(dir, {"-o", name, "Z"});
    EXPECT_EQ(run.exitStatus, 1) << name;
    EXPECT_NE(run.errors.find(std::string(name) + ": exists; use --force"), std::string::npos)
        << name << ": " << run.errors;
  }
  EXPECT_EQ(dir.read("EMPTY.DAT"), "");
  // A tool that opened the dangling link for writing would have created its target.
  EXPECT_FALSE(dir.exists("MISSING.DAT"));
  expectOldFileUntouched();
}

TEST_F(ExistingOutput, IsReplacedWholeWithForce) {
  // Longer than the new file, so that a file not cut first shows its tail.
  dir.write("LONG.DAT", std::string(5000, 'x'));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--force", "-o", "USERS.DAT", "Z", "X"},
        std::vector<std::string>{"-o", "LONG.DAT", "Z", "X", "--force"},
        std::vector<std::string>{"--output", "NEW.DAT", "--force", "Z", "X"}}) {
    const ToolRun run = runTool(dir, args);
    ASSERT_EQ(run.exitStatus, 0) << args[1] << ": " << run.errors;
    EXPECT_EQ(run.errors, "");
  }
  const std::string records = userRecords(std::vector<std::int16_t>{'Z', 'X'});
  EXPECT_EQ(dir.read("USERS.DAT"), records);
  EXPECT_EQ(dir.read("LONG.DAT"), records);
  EXPECT_EQ(dir.read("NEW.DAT"), records);
}

TEST_F(ExistingOutput, IsRefusedOnlyOnceTheArgumentsAreGood) {
  // A bad command line is reported as such, and the largest total there can
  // be passes on to the file.
  EXPECT_EQ(runTool(dir, {"-o", "USERS.DAT", "--counts", "Z=x"}).exitStatus, 2);
  // 4294967294 and the one for "A" make 4294967295, the most a file may hold, so the count is
  // accepted and the existing file is what stops the run.
  const ToolRun largest = runTool(dir, {"-o", "USERS.DAT", "--counts", "Z=4294967294", "A"});
  EXPECT_EQ(largest.exitStatus, 1);
  EXPECT_NE(largest.errors.find("exists"), std::string::npos) << largest.errors;
  expectOldFileUntouched();
}

// --- a file-size limit -----------------------------------------------------------

/// The names in `dir` but the run's own .stdout and .stderr.
std::set<std::string> namesIn(const HostDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name != ".stdout" && name != ".stderr") names.insert(name);
  }
  return names;
}

TEST_F(ExistingOutput, AFileSizeLimitFailsTheRunWithOneLineAndLeavesNoPartFile) {
  // As `ulimit -f 1` sets it: 1024 bytes, one record of the 300.
  constexpr rlim_t kLimit = 1024;
  const ToolRun fresh = runTool(dir, {"--random", "300", "-o", "NEW.DAT"}, kLimit);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Status 1 with a
  // message shows that the tool outlives it and reports the error; the message itself fits into
  // .stderr under the same limit.
  EXPECT_EQ(fresh.exitStatus, 1);
  EXPECT_EQ(fresh.errors, "kestam-mkusers: cannot write NEW.DAT: File too large\n");
  const ToolRun replacing = runTool(dir, {"--random", "300", "--force", "-o", "USERS.DAT"}, kLimit);
  EXPECT_EQ(replacing.exitStatus, 1);
  EXPECT_EQ(replacing.errors, "kestam-mkusers: cannot write USERS.DAT: File too large\n");
  EXPECT_EQ(namesIn(dir), std::set<std::string>{"USERS.DAT"});
  expectOldFileUntouched();
  // Standard output is the shell's file: what was written stays, and the
  // run fails all the same.
  const ToolRun piped = runTool(dir, {"--random", "300"}, kLimit);
  EXPECT_EQ(piped.exitStatus, 1);
  EXPECT_EQ(piped.errors, "kestam-mkusers: cannot write standard output: File too large\n");
}

// --- too many records -----------------------------------------------------------

TEST(MakeUsers, RefusesMoreRecordsThanAFileHoldsAndWritesNothing) {
  const std::vector<std::vector<std::string>> tooMany = {
      // Added up in 64 bits these come to 0 or 1.
      {"--counts", "Z=18446744073709551615,A=1"},
      {"--counts", "Z=9223372036854775808", "--counts", "A=9223372036854775808"},
      {"--random", "18446744073709551615", "--random", "2"},
      // Beyond 64 bits.
      {"--counts", "Z=99999999999999999999999"},
      {"--random", "18446744073709551616"},
      // One past 4294967295 records, alone or in all.
      {"--counts", "Z=4294967296"},
      {"--random", "4294967296"},
      {"--counts", "Z=4294967295", "A"},
      {"--counts", "Z=2147483648", "--random", "2147483648"},
  };
  for (const std::vector<std::string>& args : tooMany) {
    // The count is the second word; the first is only the option's name.
    const std::string shown = args[1];
    // Both destinations are tried, each in a new directory, so that a USERS.DAT found afterwards
    // can only come from this run.
    for (const bool toFile : {true, false}) {
      HostDir dir;
      std::vector<std::string> withOutput = args;
      if (toFile) withOutput.insert(withOutput.end(), {"-o", "USERS.DAT"});
      const ToolRun run = runTool(dir, withOutput);
      EXPECT_EQ(run.exitStatus, 1) << shown;
      EXPECT_EQ(
          run.errors,
          "kestam-mkusers: too many records: a file holds at most 4294967295 (4 TiB) in all\n")
          << shown;
      // Compares the size, so that a failure prints a number and not raw records.
      EXPECT_EQ(run.output.size(), 0u) << shown;
      EXPECT_FALSE(dir.exists("USERS.DAT")) << shown;
    }
  }
}

}  // namespace
}  // namespace kestam
