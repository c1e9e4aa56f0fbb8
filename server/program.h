// The main program: start-up, the serving loop and the end.
#pragma once

namespace tov {

inline constexpr const char* PROGRAM_TITLE = "-= Tervask-Obrin-Velamor v1.12 =-";

// Call with: the program's arguments, the program name first (host options
// already taken out). Returns: the exit status (0 on every orderly end).
int run_program(int argc, char** argv);

// Writes the help text.
void show_help();

}  // namespace tov
