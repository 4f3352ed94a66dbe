// Placeholder until this phase is written.
#include <stdexcept>
#include "platform/posix_console.h"
namespace kestam {
struct BreakKeysOff::Saved {};
PosixConsole::PosixConsole() : stdinIsConsole_(false), stdoutIsConsole_(false), screenFd_(-1) {}
PosixConsole::~PosixConsole() = default;
void PosixConsole::clearScreen() {}
void PosixConsole::setColour(int, int) {}
void PosixConsole::writeLine(std::string_view) {}
void PosixConsole::writeText(std::string_view) {}
bool PosixConsole::isInteractive() const { return false; }
void PosixConsole::pause() {}
void PosixConsole::waitForKey() {}
BreakKeysOff::BreakKeysOff() : saved_(nullptr) {}
BreakKeysOff::~BreakKeysOff() = default;
}
