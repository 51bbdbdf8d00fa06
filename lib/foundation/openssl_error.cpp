#include "foundation/openssl_error.h"

#include <openssl/err.h>

#include <stdexcept>

namespace Kestrin::Utilities::OpenSsl {

void Fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message = what;
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof(reason));
        message += ": ";
        message += reason;
    }
    throw std::runtime_error(message);
}

}  // namespace Kestrin::Utilities::OpenSsl
