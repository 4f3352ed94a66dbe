// SPDX-License-Identifier: MIT
// kestam-mkusers: writes a trial USERS.DAT, so that kestam can be tried
// without a real host. See usage() for the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestam_version.h"
#include "tally/user_record.h"
#include "user_records.h"

namespace {

constexpr const char* kUsage =
    "Usage: kestam-mkusers [--output FILE [--force]] [VALUE...]\n"
    "                      [--counts VALUE=N,...] [--random N [--seed S]]\n"
    "\n"
    "Writes a user file of 1024-byte records whose default-protocol field\n"
    "(offset 418, signed 16-bit little-endian) holds the values given, to FILE\n"
    "or to standard output. Records come in the order the arguments give them:\n"
    "\n"
    "  VALUE               one record; a number from -32768 to 32767, or one\n"
    "                      character that stands for its code (Z is 90)\n"
    "  --counts V=N,...    N records of value V, for each pair in turn\n"
    "  --random N          N records drawn from a typical mix: Z 38%, no\n"
    "                      default (0) 14%, K 9%, X 7%, Y 6%, Q 6%, F 5%, G 4%,\n"
    "                      T 4%, A 2%, and 5% that match no protocol (H, 1,\n"
    "                      346, -1)\n"
    "  --seed S            seed of the --random draw (default 1); the same\n"
    "                      seed gives the same file\n"
    "  --output FILE, -o FILE\n"
    "                      write FILE instead of standard output; FILE must\n"
    "                      not exist yet\n"
    "  --force             replace FILE when it exists\n"
    "  --help              show this text\n"
    "  --version           show the version\n"
    "\n"
    "Every byte of a record but the field is non-zero and differs from record\n"
    "to record, as in a real user file. A file holds at most 4294967295\n"
    "records (4 TiB) in all.\n"
    "\n"
    "Example: kestam-mkusers --counts Z=40,0=10 --random 250 -o USERS.DAT\n";

struct Weighted {
  std::int16_t value;
  unsigned percent;
};

// Most users take the fastest protocol; some never chose one; a few
// records hold keys of protocols the host no longer offers, or junk.
constexpr std::array<Weighted, 14> kMix = {{
    {'Z', 38},
    {0, 14},
    {'K', 9},
    {'X', 7},
    {'Y', 6},
    {'Q', 6},
    {'F', 5},
    {'G', 4},
    {'T', 4},
    {'A', 2},
    {'H', 2},
    {1, 1},
    {346, 1},
    {-1, 1},
}};

/// A command line that cannot be read: exit status 2, with a pointer to
/// --help.
struct UsageError {
  std::string message;
};
/// Anything else that stops the tool: exit status 1.
struct Failure {
  std::string message;
};

// Record r is seeded with r in 32 bits, so that no two records of a file
// are alike; that bounds a file at 2^32 - 1 records, 4 TiB, far beyond any
// trial.
constexpr std::uint64_t kMaxRecords = UINT32_MAX;
constexpr std::uint64_t kRecordBytes = kestam::kUserRecordSize;
static_assert(kMaxRecords <=
                  static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) / kRecordBytes,
              "the largest file must have a size that off_t holds");

Failure tooManyRecords() {
  return Failure{"too many records: a file holds at most " + std::to_string(kMaxRecords) +
                 " (4 TiB) in all"};
}

/// splitmix64: small, and the same stream on every platform.
class Draw {
 public:
  explicit Draw(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::int16_t fromMix() {
    unsigned roll = static_cast<unsigned>(next() % 100);
    for (const Weighted& w : kMix) {
      if (roll < w.percent) return w.value;
      roll -= w.percent;
    }
    return kMix.back().value;
  }

 private:
  std::uint64_t state_;
};

template <typename Number>
std::optional<Number> parseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::int16_t parseValue(std::string_view text) {
  if (text.size() == 1 && !(text[0] >= '0' && text[0] <= '9')) {
    return static_cast<std::int16_t>(static_cast<unsigned char>(text[0]));
  }
  if (const auto value = parseNumber<std::int16_t>(text)) return *value;
  throw UsageError{"not a value from -32768 to 32767 or a single character: '" + std::string(text) +
                   "'"};
}

std::uint64_t parseSeed(std::string_view text) {
  if (const auto value = parseNumber<std::uint64_t>(text)) return *value;
  throw UsageError{"--seed wants a whole number from 0 to " +
                   std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", not '" +
                   std::string(text) + "'"};
}

/// A number of records; one too large even for 64 bits is refused as too
/// many, like any count above kMaxRecords, not as a malformed number.
std::uint64_t parseCount(std::string_view text, std::string_view what) {
  std::uint64_t value{};
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(text.data(), last, value);
  if (end == last && error == std::errc::result_out_of_range) throw tooManyRecords();
  if (end != last || error != std::errc{}) {
    throw UsageError{std::string(what) + " wants a whole number, not '" + std::string(text) + "'"};
  }
  if (value > kMaxRecords) throw tooManyRecords();
  return value;
}

/// The file the records go to. A named file is written as a new file
/// beside it, FILE.XXXXXX, which takes its name only once every record is
/// stored: a failure, a full disk or a file-size limit (ulimit -f) among
/// them, removes it and leaves FILE as it was, or absent.
class OutputFile {
 public:
  /// Standard output.
  OutputFile() : file_(stdout), name_("standard output") {}
  /// `path`, which must not exist unless `replace`.
  OutputFile(const char* path, bool replace) : name_(path), replace_(replace) {
    struct stat info {};
    if (!replace && ::lstat(path, &info) == 0) throw exists();
    temporary_ = name_ + ".XXXXXX";
    const int fd = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      temporary_.clear();
      throw Failure{"cannot create " + name_ + ": " + std::strerror(error)};
    }
    // mkostemp makes it 0600; the file gets the mode a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    file_ = ::fchmod(fd, 0666 & ~mask) == 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
      // No destructor runs for what a constructor throws from.
      const int error = errno;
      ::close(fd);
      ::unlink(temporary_.c_str());
      throw Failure{"cannot write " + name_ + ": " + std::strerror(error)};
    }
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (owned()) std::fclose(file_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
  }

  std::FILE* get() const { return file_; }
  const std::string& name() const { return name_; }

  /// Flushes, and gives a named file its name; throws when the data may
  /// not all have been stored.
  void finish() {
    bool stored = std::fflush(file_) == 0;
    if (owned()) {
      stored = std::fclose(file_) == 0 && stored;
      file_ = nullptr;
    }
    if (!stored) throw Failure{"cannot write " + name_ + ": " + std::strerror(errno)};
    if (temporary_.empty()) return;
    // Without --force, link() gives the name only if it is still free,
    // so that a file that turned up meanwhile is refused too, never cut.
    const bool named = replace_ ? ::rename(temporary_.c_str(), name_.c_str()) == 0
                                : ::link(temporary_.c_str(), name_.c_str()) == 0;
    if (!named) {
      if (errno == EEXIST && !replace_) throw exists();
      throw Failure{"cannot create " + name_ + ": " + std::strerror(errno)};
    }
    if (replace_) temporary_.clear();
  }

 private:
  bool owned() const { return file_ != nullptr && file_ != stdout; }
  Failure exists() const { return Failure{name_ + ": exists; use --force to replace it"}; }

  std::FILE* file_ = nullptr;
  std::string name_;
  bool replace_ = false;
  std::string temporary_;  // the new file while it is written, until it has its name
};

/// Writes the records in 1 MiB pieces, so that any size costs the same
/// memory.
class RecordWriter {
 public:
  explicit RecordWriter(OutputFile& out) : out_(out) { buffer_.reserve(kPiece); }
  void add(std::int16_t value) {
    buffer_ += kestam::tools::userRecord(value, ++records_);
    if (buffer_.size() >= kPiece) flush();
  }
  void flush() {
    if (!buffer_.empty() &&
        std::fwrite(buffer_.data(), 1, buffer_.size(), out_.get()) != buffer_.size()) {
      throw Failure{"cannot write " + out_.name() + ": " + std::strerror(errno)};
    }
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kPiece = std::size_t{1} << 20;
  OutputFile& out_;
  std::string buffer_;
  // Record r gets seed r, as tools::userRecords gives it.
  std::uint32_t records_ = 0;
};

// A piece of the command line that makes records.
struct Source {
  enum Kind { value, counts, random } kind;
  std::string_view text;
};

int run(int argc, char** argv) {
  const char* outputPath = nullptr;
  bool force = false;
  std::uint64_t seed = 1;
  std::vector<Source> sources;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto operand = [&]() -> std::string_view {
      if (i + 1 >= argc) throw UsageError{std::string(arg) + " wants an operand"};
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::fputs("kestam-mkusers " KESTAM_VERSION "\n", stdout);
      return 0;
    } else if (arg == "--force") {
      force = true;
    } else if (arg == "--output" || arg == "-o") {
      outputPath = operand().data();
    } else if (arg == "--seed") {
      seed = parseSeed(operand());
    } else if (arg == "--counts") {
      sources.push_back({Source::counts, operand()});
    } else if (arg == "--random") {
      sources.push_back({Source::random, operand()});
    } else if (arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
      throw UsageError{"unknown option '" + std::string(arg) + "'"};
    } else {
      sources.push_back({Source::value, arg});
    }
  }

  // Check every argument before a file is touched.
  struct Piece {
    std::int16_t value;
    std::uint64_t times;  // for --random: how many to draw
    bool drawn;
  };
  std::vector<Piece> pieces;
  for (const Source& source : sources) {
    if (source.kind == Source::value) {
      pieces.push_back({parseValue(source.text), 1, false});
    } else if (source.kind == Source::random) {
      pieces.push_back({0, parseCount(source.text, "--random"), true});
    } else {
      std::string_view rest = source.text;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = pair.rfind('=');
        if (equals == std::string_view::npos || equals == 0) {
          throw UsageError{"--counts wants VALUE=N pairs, not '" + std::string(pair) + "'"};
        }
        pieces.push_back({parseValue(pair.substr(0, equals)),
                          parseCount(pair.substr(equals + 1), "--counts"), false});
      }
    }
  }
  std::uint64_t total = 0;
  for (const Piece& piece : pieces) {
    if (piece.times > kMaxRecords - total) throw tooManyRecords();
    total += piece.times;
  }
  if (outputPath == nullptr && ::isatty(STDOUT_FILENO)) {
    throw UsageError{"will not write records to a terminal: give --output FILE or redirect"};
  }

  OutputFile out = outputPath == nullptr ? OutputFile() : OutputFile(outputPath, force);
  RecordWriter writer(out);
  Draw draw(seed);
  for (const Piece& piece : pieces) {
    for (std::uint64_t k = 0; k < piece.times; ++k)
      writer.add(piece.drawn ? draw.fromMix() : piece.value);
  }
  writer.flush();
  out.finish();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which is
  // reported, instead of the signal ending the tool.
  std::signal(SIGXFSZ, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "kestam-mkusers: %s\n", error.message.c_str());
    std::fputs("Try 'kestam-mkusers --help'.\n", stderr);
    return 2;
  } catch (const Failure& error) {
    std::fprintf(stderr, "kestam-mkusers: %s\n", error.message.c_str());
    return 1;
  }
}
