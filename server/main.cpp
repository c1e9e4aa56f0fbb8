#include "host/entry/entry.h"
#include "server/program.h"

int main(int argc, char** argv) { return tov::host::run_on_linux(argc, argv, tov::run_program, tov::show_help); }
