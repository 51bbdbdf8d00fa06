#pragma once

#include <sstream>
#include <string>

// The local diagnostic log shared by both programs: one file of time-stamped
// lines. Logging never throws and never reaches the caller with a failure.
namespace Kestrin::Logging {

// Writes `message` as one line, setting the log up on the first call of the
// process.
void boost_log(const std::string& message) noexcept;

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
