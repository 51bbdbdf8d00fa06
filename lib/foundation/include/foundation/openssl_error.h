#pragma once

#include <string>

namespace Kestrin::Utilities::OpenSsl {

// Throws std::runtime_error with `what`, followed by the reason of the oldest error OpenSSL
// queued on this thread, if any; the queue is emptied.
[[noreturn]] void Fail(const std::string& what);

}  // namespace Kestrin::Utilities::OpenSsl
