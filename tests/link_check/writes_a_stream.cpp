// Code that writes to a standard stream and ends the process: what no
// archive of the core or of host/pure/ may hold, so that the check of system
// calls shows it finds such calls (and is not blind to them).
#include <cstdio>
#include <cstdlib>

void tov_fixture_writes_a_stream(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fwrite(text, 1, 1, stdout);
    std::exit(1);
}
