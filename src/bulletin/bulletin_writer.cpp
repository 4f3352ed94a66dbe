// Placeholder until this phase is written.
#include <stdexcept>
#include "bulletin/bulletin_writer.h"
namespace kestam {
const std::string_view signOffText = "";
void writeBulletin(FileSystem&, const RunSettings&, const ProtocolTable&) { throw std::logic_error("not built yet"); }
}
