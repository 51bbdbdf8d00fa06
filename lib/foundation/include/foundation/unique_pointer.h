#pragma once

#include <memory>
#include <type_traits>

namespace Kestrin::Utilities::Pointer {

// Calls the release function of a platform reference; never called for null.
template <auto Release>
struct Releaser {
    template <typename T>
    void operator()(T reference) const noexcept {
        Release(reference);
    }
};

// Owning, move-only handle for one platform reference (`CURL*`, `plist_t`, `EVP_MD_CTX*`, ...).
// The reference is released exactly once, by Release, when the handle is destroyed or reset, so
// it is freed on every path; a moved-from handle is empty and can be reset and reused.
//
//   using DigestPointer = CFUniquePointer<EVP_MD_CTX*, EVP_MD_CTX_free>;
//
// A release function that is a macro or takes further arguments is wrapped in a function of one
// argument beside the code that makes such references.
template <typename T, auto Release>
requires std::is_pointer_v<T>
using CFUniquePointer = std::unique_ptr<std::remove_pointer_t<T>, Releaser<Release>>;

}  // namespace Kestrin::Utilities::Pointer
