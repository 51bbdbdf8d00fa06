#pragma once

#include <cstdint>
#include <string>

// The root-only install steps that the Installer asks for. Each takes the Installer's staging
// folder and the user of the peer that asked; every destination is fixed here. Staged items are
// copied, checked and published as staged_files.h describes, owned by root with fixed modes,
// and the staged originals are removed afterwards, as a move would leave the staging folder.
//
// A request that must not be carried out (a staging folder that is not the user's, an item that
// is a link, has a second link or is not the user's, a program not signed by the team, an item
// that is code, or that code loads, and is not exactly what the vendor's seal lists) raises
// RequestRefused before anything of it is published or loaded. Failures of the file system raise as the
// moves they replace would (the helper then ends); owner, mode and link changes ignore their
// results.
namespace Kestrin::ClientInstallerHelper {

// "/Library/Application Support/tovi"
extern const std::string kApplicationSupportPath;
// "/Library/LaunchDaemons"
extern const std::string kLaunchDaemonsPath;
// The service manager's command, "/bin/launchctl".
extern const std::string kLaunchctlPath;

// Databases, application bundles with their "/Applications" links, the engine folder and its
// core library link, the two programs and the engine libraries, in that order. The bundles, the
// engine folder and the engine libraries must match their seals; the programs, the bundles'
// main executables and the engine's core library must be signed by the team.
void InstallFiles(const std::string& staging_dir, uint32_t uid);

// Installs "com.tovi.s.plist" and "com.tovi.u.plist" into "/Library/LaunchDaemons" and loads each.
void InstallDaemons(const std::string& staging_dir, uint32_t uid);

// Installs the engine's kernel extension into "/Library/Extensions" and loads it, when it is not
// installed yet or the installed one no longer matches its seal (then it is replaced). The staged
// extension must match its seal and its Info.plist name an executable of its own. Raises only
// RequestRefused.
void InstallKext(const std::string& staging_dir, uint32_t uid);

// Installs the login agent's property list into "/Library/LaunchAgents"; it is not loaded.
void InstallAppAgent(const std::string& staging_dir, uint32_t uid);

}  // namespace Kestrin::ClientInstallerHelper
