/*
 * Hands the command line to cli::run and returns its exit code.
 */
#include "cli/run.hpp"

int main(int argc, char** argv) { return quorvel::cli::run(argc, argv); }
