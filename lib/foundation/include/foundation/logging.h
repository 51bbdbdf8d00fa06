#pragma once

#include <sstream>
#include <string>

// The local diagnostic log: one file of time-stamped lines, "/tmp/tovi_i.log"
// unless the process chose root's own log first. Logging never throws and never
// reaches the caller with a failure.
namespace Kestrin::Logging {

// The shared log's path, unless the process chose root's own log; the Installer's error
// messages point the user here.
inline constexpr const char* kLogFile = "/tmp/tovi_i.log";

// Makes this root process write its lines to `file` instead of the shared log, and rotate it
// into `collection_directory`, both in folders that only root may change (made when missing,
// never reached through a link): a log in the world-writable "/tmp" may already belong to a
// user, whose file root must not write. Takes effect only before the process's first line;
// false when it came too late.
bool UseRootLog(const std::string& file, const std::string& collection_directory) noexcept;

// Writes `message` as one line, setting the log up on the first call of the
// process.
void boost_log(const std::string& message) noexcept;

// Where the log's rotated files go, as an absolute path: its file moves there when the process
// ends.
std::string LogCollectionFolder();

// Closes the log as the end of the process would, final rotation included, for a process that
// ends with _exit (no static destructors). Later lines go nowhere.
void EndLog() noexcept;

namespace detail {
void ReportLoggingError() noexcept;
}  // namespace detail

// Writes all arguments, in order and without separators, as one line:
// log("Install failure: ", reason).
template <typename... Args>
void log(const Args&... args) noexcept {
    std::string message;
    try {
        std::ostringstream stream;
        (stream << ... << args);
        message = stream.str();
    } catch (...) {
        detail::ReportLoggingError();
        return;
    }
    boost_log(message);
}

}  // namespace Kestrin::Logging
