// File helpers with errors in the form "<op> <path>: <reason>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "printagent/base/error.h"

namespace printagent::base {

Result<std::string> readFile(const std::string& path);

// readFile for a file that holds secrets or trust: on Linux the path must
// name a regular file of this user itself, not a symbolic link (refused
// before anything is read), so another user who can write the folder
// cannot make us serve or trust a file of their choosing. As readFile
// elsewhere.
Result<std::string> readOwnFile(const std::string& path);

// Create or truncate, then write everything (mode applies on creation).
Error writeFile(const std::string& path, std::string_view data, int mode);

// Writes a temporary file in the same folder, syncs it and renames it over
// path, so a crash never leaves a truncated file behind. The folder is
// synced too, unless the caller writes several files and syncs it once
// after the last (syncFolderOf).
enum class FolderSync { now, byCaller };
Error writeFileAtomic(const std::string& path, std::string_view data, int mode,
                      FolderSync folderSync = FolderSync::now);

// Makes the renames in the folder that holds the file durable.
void syncFolderOf(const std::string& fileInFolder);

// Opens for appending (creating with mode), writes data in one call, closes.
Error appendFile(const std::string& path, std::string_view data, int mode);

// Creates the folder and its missing parents; an existing folder is fine.
Error makeDirs(const std::string& path, int mode);

// Names of the regular files in a folder, in no particular order.
Result<std::vector<std::string>> listFiles(const std::string& dir);

// Renames within one folder, replacing what is there.
Error renameFile(const std::string& from, const std::string& to);

// Removes a file; a file that is gone already is fine.
Error removeFile(const std::string& path);

// True when the path can be stat'ed and is not a directory.
bool isRegularPath(const std::string& path);

// The path of an existing file or folder in 8.3 form where Windows keeps one
// (ASCII, so a batch file reads it back in any code page); the path as it is
// elsewhere, or when it has none.
std::string shortPathName(const std::string& path);

// The system's text for an errno value, lower-case first letter.
std::string errnoText(int err);

}  // namespace printagent::base
