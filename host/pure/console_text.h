// What the console shows for the CP866 bytes that tov writes, and which
// character set the terminal speaks.
//
// A DOS screen showed every byte as a character: the control codes 0x01 to
// 0x1F and 0x7F had glyphs of their own (0x15, the NAK of the help text, was
// §). A Linux terminal acts on them instead, so the console shows them as
// those glyphs. Only the line feeds, carriage returns and backspaces that
// tov's own format strings write to lay out its lines keep their effect; a
// byte that came from anywhere else (a name from the peer, a file's header,
// a message) is always a character. Nothing here makes a system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/pure/cp866.h"

namespace tov::host {

// How the console takes a run of bytes.
enum class ConsoleBytes {
    Layout,  // tov's own: LF, CR and BS move the cursor, other controls are glyphs
    Text,    // every byte is a character
};

// The Unicode character shown for a CP866 byte: its CP866 character, the DOS
// glyph of a control code (0x00 shows as a blank), or, for LF, CR and BS in
// Layout bytes, the control itself.
std::uint32_t console_character(std::uint8_t byte, ConsoleBytes kind);

// The character set the console writes: UTF-8 (the table is built in), CP866
// (the bytes as they are, control glyphs aside), or another set named by a
// locale or by --charset, reached through iconv.
struct Charset {
    enum class Kind { Utf8, Cp866, Other };
    Kind kind = Kind::Utf8;
    std::string name;  // as iconv knows it, for Other
};

// The character set that a name means (as --charset gives it): UTF-8 for
// "UTF-8" or "utf8", CP866 for "CP866", "IBM866" or "866", anything else for
// iconv under that name. Letter case, '-' and '_' do not count.
Charset charset_named(const std::string& codeset);

// The codeset that a locale name such as "ru_RU.KOI8-R@euro" names: the part
// after its dot, without any "@modifier"; "" when it names none ("C",
// "POSIX", "ru_RU").
std::string locale_codeset(const std::string& locale);

// The console's character set from the environment: `setlocale_codeset` is
// nl_langinfo(CODESET) after a successful setlocale(LC_ALL, ""), or null when
// setlocale failed (a locale that is not installed). Then the first of
// LC_ALL, LC_CTYPE and LANG that is set and not empty decides by the codeset
// its name holds. A locale that names none (C, POSIX) or names plain ASCII
// (the C locale's "ANSI_X3.4-1968") means UTF-8: Linux terminals and log
// viewers speak UTF-8.
Charset choose_charset(const char* setlocale_codeset, const char* lc_all, const char* lc_ctype, const char* lang);

}  // namespace tov::host
