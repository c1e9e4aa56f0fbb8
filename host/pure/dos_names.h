// DOS file names: splitting a path, 8.3 names and wildcard masks.
//
// Everything here works on CP866 bytes and touches no file system, so the
// core may call it as well as the Linux file services.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tov::host {

// Longest name part and extension (without its dot) of a DOS name.
inline constexpr std::size_t DOS_NAME_LENGTH = 8;
inline constexpr std::size_t DOS_EXTENSION_LENGTH = 3;
// Room for an 8.3 name with its NUL: 8 + dot + 3 + NUL.
inline constexpr std::size_t DOS_NAME_SIZE = 13;
// The largest number a generated short name carries: one letter, '~' and six digits.
inline constexpr std::uint32_t SHORT_NAME_NUMBER_LIMIT = 999999;

// Splits the last component of `path` (after any drive, '\' or '/') into its
// name part, at most 8 characters, and its extension with the dot, at most 4.
// The name is split at its last dot; trailing blanks are not part of the name.
// `name` needs room for SPLIT_NAME_SIZE bytes and `extension` for
// SPLIT_EXTENSION_SIZE; both end in NUL.
inline constexpr std::size_t SPLIT_NAME_SIZE = DOS_NAME_LENGTH + 1;            // 9
inline constexpr std::size_t SPLIT_EXTENSION_SIZE = DOS_EXTENSION_LENGTH + 2;  // 5: the dot and the NUL
void split_path(const char* path, char* name, char* extension);

// The length of the drive and directory that begin `path`: everything up to
// and including its last '\' or '/', or its "X:" when it has no separator.
// 0 for a bare name. "C:\GAMES\*.$C" gives 9, "..\*.*" gives 3.
std::size_t directory_prefix_length(const char* path);

// A CP866 character in capitals: ASCII and Cyrillic letters are folded,
// every other byte is returned unchanged.
char dos_upper(char c);
// `name` with every letter as dos_upper gives it: the key by which names that
// differ only in letter case are the same name.
std::string dos_folded(std::string_view name);

// True when `c` may stand in a DOS name part or extension: no control code,
// blank, DEL, dot or one of " * + , / : ; < = > ? [ \ ] |. Names that exist
// on disk are listed under themselves when they keep to these.
bool is_dos_name_char(char c);

// True when `c` may stand in the name or type of a file received from the
// Spectrum: a DOS name character other than ^ { } and ~. Without '~' a
// received name never looks like a generated short name (LONGFI~1.TXT).
bool is_received_name_char(char c);
// The character that stands on disk for one byte of a Spectrum file's name
// or type: the byte itself, or '_' where is_received_name_char refuses it.
char received_name_char(std::uint8_t code);

// True for an 8.3 name: 1 to 8 name characters, optionally a single dot and
// 1 to 3 extension characters, each of them allowed by is_dos_name_char.
bool is_8_3_name(const char* name);

// True when the 8.3 name `name` matches the DOS wildcard `mask` (no drive or
// directory). Both split at their last dot into name part and extension; the
// mask's parts count only up to 8 and 3 characters. '*' matches the rest of
// its part, '?' one character or the end of its part, letters match without
// regard to case. A mask without a dot matches only names without extension.
bool match_mask(const char* mask, const char* name);

// The short name under which a file with the long name `long_name` (CP866)
// is listed, with number `number` (1 and up): the first characters of the
// name in capitals, '~', the number and the first three characters of the
// extension (after the last dot): "long file.text", 1 gives "LONGFI~1.TEX".
// Characters DOS forbids become '_'; blanks and dots are dropped. Writes at
// most 12 characters and a NUL to `out` (DOS_NAME_SIZE bytes). False when
// the number is 0 or above SHORT_NAME_NUMBER_LIMIT.
bool make_short_name(const char* long_name, std::uint32_t number, char* out);

// Shortens the full path `path` ("C:\...", NUL-terminated) in place to at
// most `room` characters: the drive ("C:\"), "..." where it was cut, and the
// end of the path, from its first backslash when that end holds one
// ("C:\...\GAMES\ZX"). A room too small for the drive, the mark and one
// character keeps the first `room` characters.
void shorten_path(char* path, std::size_t room);

}  // namespace tov::host
