// SPDX-License-Identifier: MIT
#include "platform/system_calls.h"

namespace kestam::posix {

// One case per entry of the header's list, so a call added there gets its name here too.
const char* systemCallName(SystemCall call) {
  switch (call) {
#define KESTAM_SYSTEM_CALL(name) \
  case SystemCall::name:         \
    return #name;
    KESTAM_SYSTEM_CALLS(KESTAM_SYSTEM_CALL)
#undef KESTAM_SYSTEM_CALL
  }
  return "?";
}

}  // namespace kestam::posix
