// DOS file names: splitting a path, 8.3 names and wildcard masks.
#pragma once

namespace tov::host {

// Splits the last component of `path` (after any drive, '\' or '/') into its
// name part, at most 8 characters, and its extension with the dot, at most 4.
// `name` needs room for 9 bytes and `extension` for 5; both end in NUL.
void split_path(const char* path, char* name, char* extension);

}  // namespace tov::host
