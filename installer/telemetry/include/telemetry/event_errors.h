#pragma once

#include <cstdint>

namespace Kestrin::ClientInstaller {

// Failure codes of the client package download; the number travels in "fail_reason".
enum class InternalError : std::int32_t {
    Json = 0,
    Standard = 2,
    Web = 3,
    Api = 4,
    TamperedResponse = 5,
    Decrypt = 6,
    Stream = 7,
    MissingDownload = 8,
    DigestMismatch = 9,
    StagingDirectory = 10,
};

// Failure codes of the definition downloads; the number travels in "fail_reason".
enum class DefinitionError : std::int32_t {
    Json = 0,
    Database = 1,
    Standard = 2,
    Web = 4,
    Api = 5,
    TamperedResponse = 6,
    Decrypt = 7,
    Stream = 8,
    YaraCompile = 9,
};

}  // namespace Kestrin::ClientInstaller
