// SPDX-License-Identifier: MIT
#include "bulletin/bulletin_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "bulletin/number_mask.h"
#include "core/run_file.h"
#include "kestam_version.h"

namespace kestam {

constexpr char kSignOffText[] = " Protocol statistics compiled by kestam v" KESTAM_VERSION " ";
constexpr std::string_view kSignOff = kSignOffText;

// The footer bar is fixed-width: another length of version needs other words.
static_assert(kSignOff.size() == 45,
              "the sign-off must be exactly 45 bytes; with this project version it is not: "
              "reword the text around KESTAM_VERSION in bulletin_writer.cpp");
// The title bar is fixed-width too.
static_assert(std::string_view(KESTAM_HEADING).size() == 19, "the heading must be 19 bytes");
// An "@" would begin a display code.
static_assert(kSignOff.find('@') == std::string_view::npos, "the sign-off must hold no '@'");

namespace {

constexpr char kVertical = static_cast<char>(179);
constexpr char kDownLeft = static_cast<char>(191);
constexpr char kUpRight = static_cast<char>(192);
constexpr char kHorizontal = static_cast<char>(196);
constexpr char kUpLeft = static_cast<char>(217);
constexpr char kDownRight = static_cast<char>(218);
constexpr char kFullBlock = static_cast<char>(219);
constexpr char kLowerHalf = static_cast<char>(220);
constexpr char kUpperHalf = static_cast<char>(223);
constexpr char kLineEnd[] = "\r\n";

// The bar area is 37 columns, the full scale of the largest share.
constexpr int kBarArea = 37;

// --- pieces put together at compile time ---------------------------------

// Bytes of the bulletin that no row changes: whole lines, and the parts of
// a row line around its name, its numbers and its bar. Each goes into the
// bulletin in one copy.
template <std::size_t N>
struct Piece {
  std::array<char, N> bytes{};
  constexpr operator std::string_view() const { return {bytes.data(), N}; }
};

// `N` times one character.
template <std::size_t N>
struct Run {
  char c;
};

// How many bytes each kind of part adds to a piece.
template <typename Part>
constexpr std::size_t kPartSize = 1;  // one character
template <std::size_t N>
constexpr std::size_t kPartSize<char[N]> = N - 1;  // a string, less its NUL
template <std::size_t N>
constexpr std::size_t kPartSize<Run<N>> = N;
template <std::size_t N>
constexpr std::size_t kPartSize<Piece<N>> = N;

// Copies one part to `at`, and moves `at` past it.
constexpr void put(char*& at, char c) { *at++ = c; }
template <std::size_t N>
constexpr void put(char*& at, const char (&text)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i) *at++ = text[i];
}
template <std::size_t N>
constexpr void put(char*& at, Run<N> run) {
  for (std::size_t i = 0; i < N; ++i) *at++ = run.c;
}
template <std::size_t N>
constexpr void put(char*& at, const Piece<N>& piece) {
  for (const char c : piece.bytes) *at++ = c;
}

// Colour codes, box characters, runs and pieces, one after the other.
template <typename... Parts>
consteval Piece<(kPartSize<Parts> + ...)> joined(const Parts&... parts) {
  Piece<(kPartSize<Parts> + ...)> piece;
  char* at = piece.bytes.data();
  (put(at, parts), ...);
  return piece;
}

constexpr auto kFrameLeft = joined("@X0F", kFullBlock, "@X07", kFullBlock, "@X11", kFullBlock);
constexpr auto kFrameRight = joined("@X11", kFullBlock, "@X07", kFullBlock, "@X08", kFullBlock);

constexpr auto kControlLine = joined("@X0F@MOREOFF@@BREAKON@@CLS@", kLineEnd);

constexpr auto kTitleLine =
    joined("@X0F", kFullBlock, "@X7F", Run<27>{kUpperHalf}, "@X71 " KESTAM_HEADING " @X7F",
           Run<27>{kUpperHalf}, "@X08", kFullBlock, kLineEnd);

constexpr auto kHeaderLine = joined(
    kFrameLeft, "@X10", kDownRight, "@X1F Protocol ", "@X10", Run<2>{kHorizontal}, "@X19",
    kDownLeft, "@X10", kDownRight, "@X1F Users @X19", kDownLeft, "@X10", kDownRight,
    Run<28>{kHorizontal}, "@X1F % of Total Users ", "@X19", kDownLeft, kFrameRight, kLineEnd);

// A row line, around its name, its two numbers and its bar.
constexpr auto kRowStart = joined(kFrameLeft, "@X10", kVertical, "@X1B");
constexpr auto kRowAfterName = joined("@X19", kVertical, "@X10", kVertical, "@X1B");
constexpr auto kRowAfterCount = joined(" @X19", kVertical, "@X10", kVertical, "@X1B");
constexpr auto kRowAfterShare = joined(" @X1A");
constexpr auto kRowEnd = joined(" @X19", kVertical, kFrameRight, kLineEnd);

// The foot of one column of the table.
template <std::size_t Width>
constexpr auto kColumnFoot = joined("@X10", kUpRight, "@X19", Run<Width>{kHorizontal}, kUpLeft);

constexpr auto kBottomLine =
    joined(kFrameLeft, kColumnFoot<12>, kColumnFoot<7>, kColumnFoot<46>, kFrameRight, kLineEnd);

constexpr auto kFooterLine =
    joined("@X0F", kFullBlock, "@X78", Run<15>{kLowerHalf}, "@X70", kSignOffText, "@X78",
           Run<15>{kLowerHalf}, "@X08", kFullBlock, kLineEnd);

// The number fields, parsed as the program is built.
constexpr NumberMask kCountMask = parseMask("######");
constexpr NumberMask kShareMask = parseMask("####.##");

// --- the bulletin as it is composed ---------------------------------------

// The bulletin's bytes as they are composed, in one block of the heap.
// It starts at 2 KiB, room the run has touched already (on the stack it
// would now and then reach a fresh page): with all ten rows a bulletin is
// 1927 bytes, and only numbers too wide for their fields make it longer,
// when the block grows. Each piece makes sure of its room with one
// comparison.
class BulletinText {
 public:
  void append(std::string_view piece) {
    std::memcpy(room(piece.size()), piece.data(), piece.size());
    size_ += piece.size();
  }

  // `count` times `c`, none for a count below 1.
  void fill(char c, int count) {
    if (count <= 0) return;
    const auto more = static_cast<std::size_t>(count);
    std::memset(room(more), c, more);
    size_ += more;
  }

  // The field of `value` through `mask`.
  void field(const NumberMask& mask, float value) {
    size_ += formatMaskedTo(
        mask, value, std::span<char, kMostFieldBytes>(room(kMostFieldBytes), kMostFieldBytes));
  }

  std::span<const char> bytes() const { return {block_.get(), size_}; }

 private:
  // Where the next `more` bytes go.
  char* room(std::size_t more) {
    if (capacity_ - size_ < more) grow(more);
    return block_.get() + size_;
  }

  // A block of at least twice the room, the bytes so far copied into it.
  void grow(std::size_t more) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + more);
    auto larger = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(larger.get(), block_.get(), size_);
    block_ = std::move(larger);
    capacity_ = capacity;
  }

  static constexpr std::size_t kFirstCapacity = 2048;
  std::unique_ptr<char[]> block_ = std::make_unique_for_overwrite<char[]>(kFirstCapacity);
  std::size_t size_ = 0;
  std::size_t capacity_ = kFirstCapacity;
};

// The whole bulletin, each line ended by CR LF, composed in one buffer so
// that it goes out in one write.
void composeBulletin(const ProtocolTable& table, BulletinText& out) {
  out.append(kControlLine);
  out.append(kTitleLine);
  out.append(kHeaderLine);
  for (const ProtocolEntry& row : table.rows()) {
    // Ties to even, as every value used as a count is converted; the bar
    // lengths that arrive are whole already.
    const auto bar = static_cast<int>(std::lrint(row.barLength));
    out.append(kRowStart);
    out.append(row.displayName);
    out.append(kRowAfterName);
    out.field(kCountMask, row.userCount);
    out.append(kRowAfterCount);
    out.field(kShareMask, row.share);
    out.append(kRowAfterShare);
    out.fill(kUpperHalf, bar);
    out.fill(' ', kBarArea - bar);
    out.append(kRowEnd);
  }
  out.append(kBottomLine);
  out.append(kFooterLine);
}

}  // namespace

RunPath locateBulletin(FileSystem& files, const RunSettings& settings) {
  return RunPath::locate(files, settings.bulletinBase + ".BBS", Place::bulletinWalk);
}

void writeBulletin(RunPath bulletin, const ProtocolTable& table) {
  BulletinText text;
  composeBulletin(table, text);
  RunReplacement pending = bulletin.beginReplace(Place::bulletinReplace);
  pending.write(std::as_bytes(text.bytes()), Place::bulletinWrite);
  // The run's promise: the new bulletin takes the old one's place here,
  // whole, or the old one stays.
  pending.commit(Place::bulletinWrite);
}

}  // namespace kestam
