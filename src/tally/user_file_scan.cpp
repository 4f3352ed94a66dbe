// Placeholder until this phase is written.
#include <stdexcept>
#include "tally/user_file_scan.h"
namespace kestam { float scanUserFile(FileSystem&, const RunSettings&, ProtocolTable&) { throw std::logic_error("not built yet"); } }
