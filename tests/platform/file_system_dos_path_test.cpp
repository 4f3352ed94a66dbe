// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/dos_path.h"
#include "platform/errno_faults.h"
#include "platform/posix_file_system.h"
#include "platform/posix_io.h"

namespace kestam::dos_path {
namespace {

// Checks three steps between a DOS path and a name on the host: judging its characters and drive
// letter, cutting it into components, and choosing one directory entry among several spellings.
// The tests walk tables of strings and name the current case with SCOPED_TRACE, so a failure shows
// its input. No host directory is set up.
TEST(DosPath, CharacterFaults) {
  struct Case {
    std::string path;
    std::optional<FileFault> fault;
  };
  // The length 3 keeps the NUL inside "A\0B"; without it the string would end at A. "A\x01" and
  // "B" are separate literals because the B would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"KESTAM.CFG", std::nullopt},
      {"C:\\HOST\\USERS.DAT", FileFault::pathNotFound},
      {"d:USERS.DAT", FileFault::pathNotFound},
      {"Z:", FileFault::pathNotFound},
      {"1:USERS.DAT", std::nullopt},     // not a drive letter
      {"HOST:USERS.DAT", std::nullopt},  // colon past the start
      {"\\C:\\USERS.DAT", std::nullopt},
      {"*.DAT", FileFault::badName},
      {"HOST\\USERS.DA?", FileFault::badName},
      {"C:*", FileFault::badName},  // the characters are judged first
      {std::string("A\0B", 3), FileFault::badName},
      {"A\x01"
       "B",
       FileFault::badName},
      {"USERS.DAT\x1f", FileFault::badName},
      {"\tUSERS.DAT", FileFault::badName},
      {"USERS\x7f.DAT", FileFault::badName},
      {" USERS \x80\xff.DAT", std::nullopt},  // blanks and high bytes are names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(characterFault(c.path), c.fault);
  }
}

TEST(DosPath, Split) {
  struct Case {
    std::string path;
    bool absolute;
    std::vector<std::string_view> components;
  };
  // A run of separators counts as one, and one at the end leaves an empty last component. The dots
  // stay as they are: split resolves nothing.
  const std::vector<Case> cases = {
      {"USERS.DAT", false, {"USERS.DAT"}},
      {"HOST\\DATA/USERS.DAT", false, {"HOST", "DATA", "USERS.DAT"}},
      {"\\HOST\\USERS.DAT", true, {"HOST", "USERS.DAT"}},
      {"/HOST//\\USERS.DAT", true, {"HOST", "USERS.DAT"}},
      {"HOST\\", false, {"HOST", ""}},
      {"HOST\\\\", false, {"HOST", ""}},
      {"\\", true, {""}},
      {"", false, {""}},
      {"..\\.\\X", false, {"..", ".", "X"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Qualified, because the variable split already hides the function in its own initializer.
    const Split split = dos_path::split(c.path);
    EXPECT_EQ(split.absolute, c.absolute);
    EXPECT_EQ(split.components, c.components);
  }
}

TEST(DosPath, SpellingChoiceKeepsTheBestEntrySoFar) {
  struct Case {
    std::string wanted;
    std::vector<std::string> entries;
    std::optional<std::string> chosen;
  };
  // For "UsErS.dAt", "Users.dat" displaces "users.dat" (0x55 before 0x75), then "USERS.DAT"
  // displaces that (0x53 before 0x73).
  const std::vector<Case> cases = {
      {"users.dat", {"USERS.DAT"}, "USERS.DAT"},
      {"users.dat", {"users.dat", "USERS.DAT", "Users.dat"}, "users.dat"},  // exact wins
      {"Users.dat", {"USERS.DAT", "users.dat", "Users.dat"}, "Users.dat"},  // exact wins, if last
      {"UsErS.dAt", {"users.dat", "Users.dat", "USERS.DAT"}, "USERS.DAT"},  // byte order
      {"USERS.DAT", {"users.dat", "uSERS.DAT"}, "uSERS.DAT"},
      {"USERS.DAT", {"USERS.DAX", "USERS.DA", "USERS.DATA"}, std::nullopt},
      {"USERS.DAT", {}, std::nullopt},
      // Only ASCII letters fold; other bytes must be equal.
      {"[A]", {"{a}", "[a]"}, "[a]"},
      {"\xc4.DAT", {"\xe4.DAT"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    SpellingChoice choice(c.wanted);
    for (const std::string& entry : c.entries) {
      // Once the exact spelling is found, no later entry changes it.
      if (choice.offer(entry)) {
        EXPECT_EQ(entry, c.wanted);
        // Once settled, the choice answers true even to a name that does not match.
        EXPECT_TRUE(choice.offer(""));
        break;
      }
    }
    EXPECT_EQ(choice.chosen(), c.chosen);
  }
}

}  // namespace
}  // namespace kestam::dos_path
