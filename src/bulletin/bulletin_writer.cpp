#include "bulletin/bulletin_writer.h"

#include <cmath>
#include <span>
#include <string>

#include "bulletin/number_mask.h"
#include "run/run_file.h"

namespace kestam {

// A blank, 43 printable characters with no "@" (which would begin a display
// code), a blank.
const std::string_view signOffText = " Protocol statistics compiled by kestam v1.0 ";

namespace {

const FaultMessages kBulletinFaults{
    .notFound = RunErrorKind::pathNotFound,
    .pathNotFound = RunErrorKind::pathNotFound,
    .badName = RunErrorKind::badFileName,
    .accessDenied = RunErrorKind::pathFileAccessError,
    .noDirectoryEntry = RunErrorKind::tooManyFiles,
    .noHandle = RunErrorKind::tooManyFiles,
};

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

std::string repeat(char c, int count) {
  return std::string(static_cast<std::size_t>(count < 0 ? 0 : count), c);
}

void endLine(std::string& out) { out += "\r\n"; }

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
  out += "@X7F" + repeat(kUpperHalf, 27);
  out += "@X71 Wendlemoorquistaven @X7F";
  out += repeat(kUpperHalf, 27);
  out += "@X08";
  out += kFullBlock;
}

void header(std::string& out) {
  frameLeft(out);
  out += "@X10";
  out += kDownRight;
  out += "@X1F Protocol ";
  out += "@X10" + repeat(kHorizontal, 2) + "@X19";
  out += kDownLeft;
  out += "@X10";
  out += kDownRight;
  out += "@X1F Users @X19";
  out += kDownLeft;
  out += "@X10";
  out += kDownRight;
  out += repeat(kHorizontal, 28) + "@X1F % of Total Users ";
  out += "@X19";
  out += kDownLeft;
  frameRight(out);
}

void rowLine(std::string& out, const ProtocolEntry& row) {
  const int bar = static_cast<int>(std::nearbyint(row.barLength));
  out += "@X0F";
  out += kFullBlock;
  out += "@X07";
  out += kFullBlock;
  out += "@X11";
  out += kFullBlock;
  out += "@X10";
  out += kVertical;
  out += "@X1B" + row.displayName + "@X19";
  out += kVertical;
  out += "@X10";
  out += kVertical;
  out += "@X1B";
  out += formatMasked("######", row.userCount);
  out += " @X19";
  out += kVertical;
  out += "@X10";
  out += kVertical;
  out += "@X1B";
  out += formatMasked("####.##", row.share);
  out += " @X1A" + repeat(kUpperHalf, bar);
  out += repeat(' ', kBarArea - bar) + " @X19";
  out += kVertical;
  frameRight(out);
}

void bottomBorder(std::string& out) {
  frameLeft(out);
  for (int width : {12, 7, 46}) {
    out += "@X10";
    out += kUpRight;
    out += "@X19" + repeat(kHorizontal, width);
    out += kUpLeft;
  }
  frameRight(out);
}

void footerBar(std::string& out) {
  out += "@X0F";
  out += kFullBlock;
  out += "@X78" + repeat(kLowerHalf, 15);
  out += "@X70";
  out += signOffText;
  out += "@X78" + repeat(kLowerHalf, 15);
  out += "@X08";
  out += kFullBlock;
}

std::string bulletinBytes(const ProtocolTable& table) {
  std::string out;
  out += "@X0F@MOREOFF@@BREAKON@@CLS@";
  endLine(out);
  titleBar(out);
  endLine(out);
  header(out);
  endLine(out);
  for (std::size_t k = 1; k <= table.size(); ++k) {
    rowLine(out, table.row(k));
    endLine(out);
  }
  bottomBorder(out);
  endLine(out);
  footerBar(out);
  endLine(out);
  return out;
}

}  // namespace

void writeBulletin(FileSystem& files, const RunSettings& settings,
                   const ProtocolTable& table) {
  // Every number is known before the file is touched, so a failure here
  // is a failure of the file alone.
  const std::string bytes = bulletinBytes(table);
  RunFile file = RunFile::open(files, settings.bulletinBase + ".BBS",
                               OpenMode::replace, kBulletinFaults);
  file.write(std::as_bytes(std::span(bytes.data(), bytes.size())));
  file.close();
}

}  // namespace kestam
