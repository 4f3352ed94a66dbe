// Placeholder until this phase is written.
#include <stdexcept>
#include "run/text_line_reader.h"
namespace kestam {
TextLineReader::TextLineReader(RunFile file) : file_(std::move(file)) {}
bool TextLineReader::atEnd() { throw std::logic_error("not built yet"); }
std::string TextLineReader::readLine() { throw std::logic_error("not built yet"); }
void TextLineReader::close() { file_.close(); }
int TextLineReader::peek() { return -1; }
}
