#pragma once

namespace Kestrin::Web {

// Moduli of the vendor's response-signing keys (RSA-4096, exponent 65537),
// 1024 upper-case hexadecimal digits each; fixed at build time.
extern const char modulus[];
extern const char staging_modulus[];

}  // namespace Kestrin::Web
