/*
 * Hands the whole run to runProgram and returns its result as the exit status.
 */
#include "run/run_program.h"

int main() { return kestam::runProgram(); }
