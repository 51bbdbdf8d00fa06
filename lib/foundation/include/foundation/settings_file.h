#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

// The machine administrator's settings for the product: a small file of "key=value" lines that
// only root may write (e.g. "/etc/tovi/installer.conf"). Blank lines and lines that start with
// "#" are ignored, as are spaces around keys and values.
namespace Kestrin::Utilities {

class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SettingsFile {
  public:
    // The settings in the file at the absolute `path`, reached from "/" one level at a time
    // without following a link. Every folder on the way must be root's and writable by no one
    // but root (and root's group); the file must be a regular file of root's that neither group
    // nor others may write, with one link. A missing file holds no settings. Raises
    // SettingsError for anything else, and for a line without "=", an empty key, a key given
    // twice or a file over 64 KiB.
    static SettingsFile Read(const std::string& path);

    // The text form of the file's content, for the same rules without the file.
    static SettingsFile Parse(const std::string& text);

    std::optional<std::string> Value(const std::string& key) const;
    const std::map<std::string, std::string>& Values() const { return values_; }

    // "true" or "false"; `fallback` when the key is not set. Raises SettingsError otherwise.
    bool Flag(const std::string& key, bool fallback) const;

  private:
    std::map<std::string, std::string> values_;
};

}  // namespace Kestrin::Utilities
