#pragma once

#include <string>

// The root-only install steps that the Installer asks for. Each takes the Installer's staging
// directory; every destination is fixed here. Items are moved, never copied, and handed to
// root with fixed modes. Failures of moves, removals and directory creation raise (the
// helper then ends); owner, mode and link changes ignore their results.
//
// A staged item that is a symbolic link is treated as absent: the staging directory is the
// user's, and a link there would point root's changes at files outside it.
namespace Kestrin::ClientInstallerHelper {

// "/Library/Application Support/tovi"
extern const std::string kApplicationSupportPath;

// Databases, application bundles with their "/Applications" links, the engine directory and
// its core library link, the two programs and the engine libraries, in that order.
void InstallFiles(const std::string& staging_dir);

// Moves "com.tovi.s.plist" and "com.tovi.u.plist" into "/Library/LaunchDaemons" and loads each.
void InstallDaemons(const std::string& staging_dir);

// Moves the engine's kernel extension into "/Library/Extensions" and loads it, only when it is
// not installed yet. Never raises.
void InstallKext(const std::string& staging_dir);

// Moves the login agent's property list into "/Library/LaunchAgents"; it is not loaded.
void InstallAppAgent(const std::string& staging_dir);

}  // namespace Kestrin::ClientInstallerHelper
