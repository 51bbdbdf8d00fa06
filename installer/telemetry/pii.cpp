/*
 * Builds the list of local users' names that must not appear in reported paths.
 * GetPersonalIdentifyableInformation reads the users, has BuildPersonalIdentifiers derive the
 * variants and appends them to pii, holding pii_mtx throughout so that no other holder of the lock
 * sees a half-filled list.
 */
#include "telemetry/pii.h"

#include <cctype>
#include <cstddef>

#include "foundation/strings.h"

namespace Kestrin::Utilities::PII {

std::vector<std::string> pii;
std::mutex pii_mtx;

namespace {

// Shorter names would also match inside unrelated words of a path.
constexpr std::size_t kMinimumLength = 4;

std::string ConvertCase(const std::string& text, int (*convert)(int)) {
    std::string result = text;
    for (auto& c : result) {
        // The cast to unsigned char is required: the C case functions are undefined for negative
        // values other than EOF, which bytes of UTF-8 text can be.
        c = static_cast<char>(convert(static_cast<unsigned char>(c)));
    }
    return result;
}

}  // namespace

std::vector<std::string> BuildPersonalIdentifiers(const std::vector<LocalIdentity>& identities) {
    std::vector<std::string> result;
    // Case forms are added for the entries not yet case-formed: a case form of a
    // case form is a duplicate, and repeating them for every user grows the list
    // threefold per user.
    std::size_t case_formed = 0;
    for (const auto& identity : identities) {
        const std::string email = identity.email.empty() ? "NAEMAIL" : identity.email;
        const std::string posix_name =
            identity.posix_name.empty() ? "NAPOSIXNAME" : identity.posix_name;
        const std::string full_name =
            identity.full_name.empty() ? "NAFULLNAME" : identity.full_name;

        result.push_back(email);
        if (posix_name.size() >= kMinimumLength) {
            result.push_back(posix_name);
        }
        if (full_name.size() < kMinimumLength || full_name == "user") {
            continue;
        }
        result.push_back(full_name);
        result.push_back(String::FindAndReplace(full_name, " ", ""));
        result.push_back(String::FindAndReplace(full_name, " ", "\\ "));
        result.push_back(String::FindAndReplace(full_name, " ", "."));
        for (const auto& piece : String::Split(full_name, " ")) {
            if (piece.size() >= kMinimumLength && piece != "user") {
                result.push_back(piece);
            }
        }
        // Fixed before the loop, which appends to the same vector and would otherwise chase its
        // own output.
        const std::size_t end = result.size();
        for (std::size_t i = case_formed; i < end; ++i) {
            result.push_back(ConvertCase(result[i], ::tolower));
            result.push_back(ConvertCase(result[i], ::toupper));
        }
        // With 7 entries so far, the loop adds 14 and the next user's forms start at index 21.
        case_formed = result.size();
    }
    return result;
}

void GetPersonalIdentifyableInformation() {
    // A failed try is how a caller learns that a fill is running. The calling thread must not
    // already hold pii_mtx, which is not recursive.
    std::unique_lock lock(pii_mtx, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread is filling the list: wait for it, do not collect twice.
        std::lock_guard wait(pii_mtx);
        return;
    }
    std::vector<LocalIdentity> identities;
    try {
        identities = ReadLocalIdentities();
    } catch (const std::exception&) {
        return;
    }
    auto identifiers = BuildPersonalIdentifiers(identities);
    pii.insert(pii.end(), identifiers.begin(), identifiers.end());
}

}  // namespace Kestrin::Utilities::PII
