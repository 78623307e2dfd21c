/*
 * Hands the command line to Main; reaching the end returns 0.
 */
#include "cmd/ostrel/commands.h"

int main(int argc, char** argv) { ostrel::cmd::Main(argc, argv); }
