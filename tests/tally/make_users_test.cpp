// kestam-mkusers, the built tool, against the records the shared builder
// makes.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_dir.h"
#include "user_records.h"

namespace kestam {
namespace {

using testing::HostDir;
using tools::userRecords;

struct ToolRun {
  int exitStatus = -1;
  std::string output;  // standard output
  std::string errors;  // standard error
};

ToolRun runTool(const HostDir& dir, std::vector<std::string> args) {
  const std::string outPath = dir / ".stdout", errPath = dir / ".stderr";
  const pid_t child = fork();
  if (child == 0) {
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.path().c_str()) != 0)
      _exit(126);
    std::vector<char*> argv{const_cast<char*>("kestam-mkusers")};
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(KESTAM_MKUSERS, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ToolRun run;
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.output = dir.read(".stdout");
  run.errors = dir.read(".stderr");
  return run;
}

std::vector<std::int16_t> fieldsOf(const std::string& file) {
  std::vector<std::int16_t> values;
  for (std::size_t at = 0; at + 1024 <= file.size(); at += 1024) {
    values.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(file[at + 418]) |
                                               static_cast<unsigned char>(file[at + 419]) << 8));
  }
  return values;
}

TEST(MakeUsers, WritesTheValuesInTheOrderGiven) {
  HostDir dir;
  const ToolRun run = runTool(dir, {"--output", "USERS.DAT", "90", "Z", "-1", "346", "0",
                                    "--counts", "A=2,0=1", "K", "--counts", "-2=0"});
  ASSERT_EQ(run.exitStatus, 0) << run.errors;
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(dir.read("USERS.DAT"), userRecords(std::vector<std::int16_t>{90, 90, -1, 346, 0, 65, 65, 0, 75}));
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
  const std::set<std::int16_t> mix = {'Z', 0, 'K', 'X', 'Y', 'Q', 'F', 'G', 'T', 'A', 'H', 1, 346, -1};
  for (const auto& [value, times] : seen) EXPECT_TRUE(mix.count(value)) << value;
  // 1 % of 3000 draws is 30, so even the rarest value turns up.
  EXPECT_EQ(seen.size(), mix.size());
  EXPECT_NEAR(seen['Z'], 3000 * 0.38, 120);
  EXPECT_NEAR(seen[0], 3000 * 0.14, 90);
}

TEST(MakeUsers, RefusesBadArgumentsBeforeWritingAnything) {
  const std::vector<std::vector<std::string>> refused = {
      {"70000"}, {"-32769"}, {"ZZ"}, {"--counts", "Z"}, {"--counts", "Z=x"}, {"--counts", "=3"},
      {"--random"}, {"--random", "-1"}, {"--seed", "x", "--random", "2"}, {"--bogus"}};
  for (std::vector<std::string> args : refused) {
    HostDir dir;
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

}  // namespace
}  // namespace kestam
