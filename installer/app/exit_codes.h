#pragma once

namespace Kestrin::ClientInstaller::ExitCode {

// How the Installer ends; the unattended mode lists these in --help.
inline constexpr int kInstalled = 0;
inline constexpr int kPrecheckFailed = 2;
inline constexpr int kAuthorizationFailed = 3;
inline constexpr int kDownloadFailed = 4;
inline constexpr int kItemMissing = 5;
inline constexpr int kIntegrityFailed = 6;
inline constexpr int kCancelled = 7;
// The run could not be set up (exit(-1)).
inline constexpr int kSetupFailed = 255;

}  // namespace Kestrin::ClientInstaller::ExitCode
