// SPDX-License-Identifier: MIT
#include "run/run_program.h"

int main() { return kestam::runProgram(); }
