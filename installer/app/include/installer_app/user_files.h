#pragma once

#include <cstddef>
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
// The process holds the directory's lock file until it ends (a killed run included), which is
// how a later run tells an abandoned directory. Throws std::runtime_error naming the path
// otherwise, or when the directory was removed for good (RemoveStagingDirectory).
void CreateStagingDirectory(const std::string& path);

// Removes the run's staging directory for good, without following links: no later
// CreateStagingDirectory makes it again, whichever thread of the run is still at work.
// Throws std::runtime_error when something stays.
void RemoveStagingDirectory(const std::string& path);

// Removes the staging directories in `parent` that this user's runs left when they were killed:
// only real directories of this user, named as a run names them, whose lock file no process
// holds. Returns how many.
size_t RemoveAbandonedStagingDirectories(const std::string& parent);

}  // namespace Kestrin::ClientInstaller::UserFiles
