#pragma once

#include <optional>
#include <string>

// The small files the run keeps for the user ("~/Library/Preferences/.tovi", ".browserinfo")
// and its staging directory. None of them is ever reached through a symbolic link or a second
// hard link: whoever planted one does not get their target read or overwritten.
namespace Kestrin::ClientInstaller::UserFiles {

// The whole content of a regular file, or nothing when it is missing, a link, or unreadable.
std::optional<std::string> ReadFile(const std::string& path);

// Creates or truncates the file (0600, missing parent folders 0700) and writes `content`.
// Throws std::runtime_error naming the path when it is a link, not a regular file, not the
// user's own, or cannot be written.
void WriteFile(const std::string& path, const std::string& content);

// Creates the run's staging directory (0700) under an existing parent. An existing directory
// is accepted only when it is a real directory of this user that no one else may write.
// Throws std::runtime_error naming the path otherwise.
void CreateStagingDirectory(const std::string& path);

}  // namespace Kestrin::ClientInstaller::UserFiles
