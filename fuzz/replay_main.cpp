// SPDX-License-Identifier: MIT
// Runs a fuzz target over files and directories of inputs, for builds
// without libFuzzer: the seed corpus then runs as a plain test.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
int replay(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path given(argv[i]);
    if (std::filesystem::is_directory(given)) {
      std::set<std::filesystem::path> files;  // a fixed order, run to run
      for (const auto& entry : std::filesystem::directory_iterator(given))
        if (entry.is_regular_file()) files.insert(entry.path());
      for (const auto& file : files) inputs += replay(file);
    } else {
      inputs += replay(given);
    }
  }
  std::printf("replayed %d inputs\n", inputs);
  return inputs > 0 ? 0 : 1;
}
