// Placeholder until this phase is written.
#include <stdexcept>
#include "protocols/protocol_menu.h"
namespace kestam { void addMenuProtocols(FileSystem&, const RunSettings&, ProtocolTable&) { throw std::logic_error("not built yet"); } }
