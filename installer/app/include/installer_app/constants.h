#pragma once

namespace Kestrin::ClientInstaller::Constants {

inline constexpr const char* kStringLocaleDB = "locale.db";

// Page calls.
inline constexpr const char* kTerminalLogJSMessage = "terminallog";
inline constexpr const char* kStartInstallJSMessage = "startinstall";
inline constexpr const char* kCancelDownloadJSMessage = "canceldownload";
inline constexpr const char* kCancelInstallJSMessage = "cancelinstall";
inline constexpr const char* kOpenSecurityPreferencesJSMessage = "opensecurityprefs";
inline constexpr const char* kOpenClientAppJSMessage = "openclientapp";
inline constexpr const char* kCloseJSMessage = "close";
inline constexpr const char* kIsKextExtInstalledJSMessage = "iskextinstalled";
inline constexpr const char* kOpenUrlJSMessage = "openurl";
inline constexpr const char* kGetDeviceIdJSMessage = "getdeviceid";
inline constexpr const char* kGetSuggestedDeviceIdJSMessage = "getsuggesteddeviceid";
inline constexpr const char* kGetSessionIdJSMessage = "getsessionid";
inline constexpr const char* kGetDownloadBrowserJSMessage = "getdownloadbrowser";
inline constexpr const char* kAreBrowserExtsInstalledJSMessage = "arebrowserextsinstalled";

// Page messages.
inline constexpr const char* kErrorPageMessage = "error";
inline constexpr const char* kDownloadProgressPageMessage = "downloadpctres";
inline constexpr const char* kInstallProgressPageMessage = "installpctres";
// Which part of the run is under way: "definitions", "download" or "install"; lets the page
// name what the two progress messages measure.
inline constexpr const char* kPhasePageMessage = "phase";
// The end of the run: "" after a complete installation, else what is missing.
inline constexpr const char* kInstallResultPageMessage = "installresult";
// How the start request ended: true, the helper is registered and the run starts; false, the
// administrator's rights were not granted.
inline constexpr const char* kStartResultPageMessage = "startresult";
// The "installresult" of an installation the user stopped: the page can then say so and offer
// to close, instead of waiting for a result that never comes.
inline constexpr const char* kInstallCancelledResult = "Installation cancelled";
// Begins the "installresult" and the failure event's reason for code the helper refused.
inline constexpr const char* kRefusedResultPrefix = "Refused ";
// Sent just before a download's "error": why it failed, for the page's and the terminal's words
// and details: {"cause", "status", "detail", "log"} (installer_app/download_failure.h).
inline constexpr const char* kErrorCausePageMessage = "errorcause";
// The server has sent nothing for this many seconds (from 15 on, about every second); 0 when
// bytes flow again.
inline constexpr const char* kStallPageMessage = "stalled";

inline constexpr const char* kDownloadErrorPrefix = "Unable To Download - ";

}  // namespace Kestrin::ClientInstaller::Constants
