#pragma once

#include <ostream>

namespace Kestrin::Tsa {

// tovi-tsa --cert TSA.pem --key TSA.key [--port PORT]: answers RFC 3161 requests (POST,
// application/timestamp-query) on 127.0.0.1 with the authority's key until it is stopped. Prints
// the address it listens on ("http://127.0.0.1:PORT/") once it accepts requests; port 0, the
// default, takes a free one. Returns the process's exit status.
int RunResponder(int argc, const char** argv, std::ostream& out, std::ostream& error);

}  // namespace Kestrin::Tsa
