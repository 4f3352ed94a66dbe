// Placeholder until this phase is written.
#include <stdexcept>
#include "run/run_settings.h"
namespace kestam { RunSettings readRunSettings(FileSystem&) { throw std::logic_error("not built yet"); } }
