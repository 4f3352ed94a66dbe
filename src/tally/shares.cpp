// Placeholder until this phase is written.
#include <stdexcept>
#include "tally/shares.h"
namespace kestam { void computeShares(ProtocolTable&, float) { throw std::logic_error("not built yet"); } }
