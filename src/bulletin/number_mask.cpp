// Placeholder until this phase is written.
#include <stdexcept>
#include "bulletin/number_mask.h"
namespace kestam {
NumberMask parseMask(std::string_view) { throw std::logic_error("not built yet"); }
std::string formatMasked(const NumberMask&, float) { throw std::logic_error("not built yet"); }
std::string formatMasked(std::string_view, float) { throw std::logic_error("not built yet"); }
}
