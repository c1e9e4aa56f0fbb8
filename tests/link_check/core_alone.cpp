// The core as a program of its own, linked with the services' interfaces and
// the code that makes no system call, but not with the Linux services: it
// links only while no part of the core calls the machine other than through
// host.h. It is built, never run.
#include "server/program.h"

int main(int argc, char** argv) { return tov::run_program(argc, argv); }
