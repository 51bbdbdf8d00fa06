#pragma once

#include <functional>
#include <memory>
#include <type_traits>

namespace Kestrin::Utilities::Pointer {

// Owning, move-only handle for one platform reference (`CURL*`, `plist_t`,
// `EVP_MD_CTX*`, ...). The reference is released exactly once, by TDelete,
// when the handle is destroyed or reset, so it is freed on every path.
//
// Each platform type gets its own TDelete, defined next to the code that
// creates such references, with a tag of that file:
//
//   namespace { struct DigestTag {}; }
//   template <>
//   void CFUniquePointer<EVP_MD_CTX*, DigestTag>::TDelete(EVP_MD_CTX* reference) {
//       if (reference != nullptr) EVP_MD_CTX_free(reference);
//   }
//
// That definition must be visible before the first use in a translation unit
// (declared in the module's header when several files hold the type). The
// tag keeps two modules that hold the same library type (or types that are
// all `void*` underneath) from defining the same symbol twice.
template <typename T, typename Tag = T>
class CFUniquePointer : public std::unique_ptr<std::remove_pointer_t<T>, std::function<void(T)>> {
    static_assert(std::is_pointer_v<T>, "CFUniquePointer holds pointer-like references");

  public:
    using Base = std::unique_ptr<std::remove_pointer_t<T>, std::function<void(T)>>;

    CFUniquePointer() noexcept : Base(nullptr, &CFUniquePointer::TDelete) {}
    explicit CFUniquePointer(T reference) noexcept : Base(reference, &CFUniquePointer::TDelete) {}

    // A moved-from handle keeps its deleter, so it can be reset and reused.
    CFUniquePointer(CFUniquePointer&& other) noexcept
        : Base(other.release(), &CFUniquePointer::TDelete) {}
    CFUniquePointer& operator=(CFUniquePointer&& other) noexcept {
        this->reset(other.release());
        return *this;
    }
    CFUniquePointer(const CFUniquePointer&) = delete;
    CFUniquePointer& operator=(const CFUniquePointer&) = delete;

    // Does nothing for null; otherwise releases the reference.
    static void TDelete(T reference);
};

}  // namespace Kestrin::Utilities::Pointer
