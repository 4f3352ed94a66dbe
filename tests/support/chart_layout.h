// SPDX-License-Identifier: MIT
// The bulletin as its line tables lay it out, piece by piece, for tests to
// compare whole files with. Number fields are given as text, written out
// by the tests, so that nothing here formats a number.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/protocol_table.h"

namespace kestam::layout {

using kestam::kBuiltInProtocols;

/// The footer's sign-off: 45 bytes that name this project's version.
inline std::string signOff() {
  return std::string(" Protocol statistics compiled by kestam v") + KESTAM_PROJECT_VERSION + " ";
}

/// `times` bytes of code `code`.
inline std::string ch(int code, int times = 1) {
  return std::string(static_cast<std::size_t>(times), static_cast<char>(code));
}

/// One chart line's inputs, as the bulletin shows them.
struct Row {
  std::string displayName;  ///< 12 characters
  std::string countField;   ///< "######" field, e.g. "    10"
  std::string shareField;   ///< "####.##" field, e.g. "   5.00"
  int bar;                  ///< 0 to 37
};

inline std::string controlLine() { return "@X0F@MOREOFF@@BREAKON@@CLS@"; }

inline std::string titleBar() {
  std::string s;
  s += "@X0F" + ch(219);
  s += "@X7F" + ch(223, 27);
  s += "@X71 Wendlemoorquistaven @X7F";
  s += ch(223, 27);
  s += "@X08" + ch(219);
  return s;
}

inline std::string frameLeft() { return "@X0F" + ch(219) + "@X07" + ch(219) + "@X11" + ch(219); }
inline std::string frameRight() { return "@X11" + ch(219) + "@X07" + ch(219) + "@X08" + ch(219); }

inline std::string header() {
  std::string s;
  s += frameLeft();
  s += "@X10" + ch(218) + "@X1F Protocol ";
  s += "@X10" + ch(196, 2) + "@X19" + ch(191);
  s += "@X10" + ch(218) + "@X1F Users " + "@X19" + ch(191);
  s += "@X10" + ch(218) + ch(196, 28) + "@X1F % of Total Users ";
  s += "@X19" + ch(191);
  s += frameRight();
  return s;
}

inline std::string rowLine(const Row& row) {
  std::string s;
  s += "@X0F" + ch(219) + "@X07" + ch(219);
  s += "@X11" + ch(219) + "@X10" + ch(179);
  s += "@X1B" + row.displayName + "@X19" + ch(179);
  s += "@X10" + ch(179) + "@X1B";
  s += row.countField;
  s += " @X19" + ch(179) + "@X10" + ch(179) + "@X1B";
  s += row.shareField;
  s += " @X1A" + ch(223, row.bar);
  s += ch(' ', 37 - row.bar) + " @X19" + ch(179);
  s += frameRight();
  return s;
}

inline std::string bottomBorder() {
  std::string s;
  s += frameLeft();
  s += "@X10" + ch(192) + "@X19" + ch(196, 12) + ch(217);
  s += "@X10" + ch(192) + "@X19" + ch(196, 7) + ch(217);
  s += "@X10" + ch(192) + "@X19" + ch(196, 46) + ch(217);
  s += frameRight();
  return s;
}

inline std::string footerBar(std::string_view signOff) {
  std::string s;
  s += "@X0F" + ch(219) + "@X78" + ch(220, 15);
  s += "@X70" + std::string(signOff) + "@X78";
  s += ch(220, 15) + "@X08" + ch(219);
  return s;
}

/// The whole file: every line ended by CR LF, nothing after the last.
inline std::string bulletin(const std::vector<Row>& rows, std::string_view signOff) {
  std::string s = controlLine() + "\r\n" + titleBar() + "\r\n" + header() + "\r\n";
  for (const Row& row : rows) s += rowLine(row) + "\r\n";
  s += bottomBorder() + "\r\n" + footerBar(signOff) + "\r\n";
  return s;
}

/// The built-in rows with these fields and bars, in row order, named as
/// the protocol table names them.
inline std::vector<Row> builtInRows(const std::vector<Row>& fields) {
  std::vector<Row> rows = fields;
  for (std::size_t k = 0; k < rows.size() && k < kBuiltInProtocols.size(); ++k)
    rows[k].displayName = std::string(kBuiltInProtocols[k].displayName);
  return rows;
}

/// The lines of `bytes`, split at CR LF; what follows the last CR LF, if
/// anything, is the last element.
inline std::vector<std::string> linesOf(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

/// Screen columns of a line: its bytes less every "@X" colour code and
/// the three control codes, which the host shows in no column.
inline std::size_t screenColumns(std::string_view line) {
  std::size_t columns = 0;
  for (std::size_t i = 0; i < line.size();) {
    if (line.substr(i, 2) == "@X") {
      i += 4;
      continue;
    }
    bool control = false;
    for (std::string_view code : {"@MOREOFF@", "@BREAKON@", "@CLS@"}) {
      if (line.substr(i, code.size()) == code) {
        i += code.size();
        control = true;
        break;
      }
    }
    if (!control) {
      ++columns;
      ++i;
    }
  }
  return columns;
}

}  // namespace kestam::layout
