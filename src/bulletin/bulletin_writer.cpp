// SPDX-License-Identifier: MIT
#include "bulletin/bulletin_writer.h"

#include <cmath>
#include <span>
#include <string>

#include "bulletin/number_mask.h"
#include "core/run_file.h"
#include "kestam_version.h"

namespace kestam {

constexpr std::string_view kSignOff =
    " Protocol statistics compiled by kestam v" KESTAM_VERSION " ";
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

// The bar area is 37 columns, the full scale of the largest share.
constexpr int kBarArea = 37;

// Appends `count` times `c`, none for a count below 1.
void fill(std::string& out, char c, int count) {
  if (count > 0) out.append(static_cast<std::size_t>(count), c);
}

void frameLeft(std::string& out) {
  out += "@X0F";
  out += kFullBlock;
  out += "@X07";
  out += kFullBlock;
  out += "@X11";
  out += kFullBlock;
}

void frameRight(std::string& out) {
  out += "@X11";
  out += kFullBlock;
  out += "@X07";
  out += kFullBlock;
  out += "@X08";
  out += kFullBlock;
}

void titleBar(std::string& out) {
  out += "@X0F";
  out += kFullBlock;
  out += "@X7F";
  fill(out, kUpperHalf, 27);
  out += "@X71 " KESTAM_HEADING " @X7F";
  fill(out, kUpperHalf, 27);
  out += "@X08";
  out += kFullBlock;
}

void header(std::string& out) {
  frameLeft(out);
  out += "@X10";
  out += kDownRight;
  out += "@X1F Protocol ";
  out += "@X10";
  fill(out, kHorizontal, 2);
  out += "@X19";
  out += kDownLeft;
  out += "@X10";
  out += kDownRight;
  out += "@X1F Users @X19";
  out += kDownLeft;
  out += "@X10";
  out += kDownRight;
  fill(out, kHorizontal, 28);
  out += "@X1F % of Total Users ";
  out += "@X19";
  out += kDownLeft;
  frameRight(out);
}

void rowLine(std::string& out, const ProtocolEntry& row, const NumberMask& countMask,
             const NumberMask& shareMask) {
  // Ties to even, as every value used as a count is converted; the bar
  // lengths that arrive are whole already.
  const auto bar = static_cast<int>(std::lrint(row.barLength));
  frameLeft(out);
  out += "@X10";
  out += kVertical;
  out += "@X1B";
  out += row.displayName;
  out += "@X19";
  out += kVertical;
  out += "@X10";
  out += kVertical;
  out += "@X1B";
  out += formatMasked(countMask, row.userCount);
  out += " @X19";
  out += kVertical;
  out += "@X10";
  out += kVertical;
  out += "@X1B";
  out += formatMasked(shareMask, row.share);
  out += " @X1A";
  fill(out, kUpperHalf, bar);
  fill(out, ' ', kBarArea - bar);
  out += " @X19";
  out += kVertical;
  frameRight(out);
}

void bottomBorder(std::string& out) {
  frameLeft(out);
  for (int width : {12, 7, 46}) {
    out += "@X10";
    out += kUpRight;
    out += "@X19";
    fill(out, kHorizontal, width);
    out += kUpLeft;
  }
  frameRight(out);
}

void footerBar(std::string& out) {
  out += "@X0F";
  out += kFullBlock;
  out += "@X78";
  fill(out, kLowerHalf, 15);
  out += "@X70";
  out += kSignOff;
  out += "@X78";
  fill(out, kLowerHalf, 15);
  out += "@X08";
  out += kFullBlock;
}

// The whole bulletin, each line ended by CR LF, composed in one string so
// that it goes out in one write. With all ten rows it is 1927 bytes (more
// only when a number is too wide for its field), so 2 KiB holds it without
// reaching into a fresh page of the heap.
std::string bulletinBytes(const ProtocolTable& table) {
  std::string out;
  out.reserve(2048);
  const auto endLine = [&out] { out += "\r\n"; };
  out += "@X0F@MOREOFF@@BREAKON@@CLS@";
  endLine();
  titleBar(out);
  endLine();
  header(out);
  endLine();
  // Parsed once for all rows.
  const NumberMask countMask = parseMask("######");
  const NumberMask shareMask = parseMask("####.##");
  for (const ProtocolEntry& row : table.rows()) {
    rowLine(out, row, countMask, shareMask);
    endLine();
  }
  bottomBorder(out);
  endLine();
  footerBar(out);
  endLine();
  return out;
}

}  // namespace

RunPath locateBulletin(FileSystem& files, const RunSettings& settings) {
  return RunPath::locate(files, settings.bulletinBase + ".BBS", Place::bulletinWalk);
}

void writeBulletin(RunPath bulletin, const ProtocolTable& table) {
  const std::string bytes = bulletinBytes(table);
  RunReplacement pending = bulletin.beginReplace(Place::bulletinReplace);
  pending.write(std::as_bytes(std::span(bytes.data(), bytes.size())), Place::bulletinWrite);
  // The run's promise: the new bulletin takes the old one's place here,
  // whole, or the old one stays.
  pending.commit(Place::bulletinWrite);
}

}  // namespace kestam
