#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/hashing.h"
#include "foundation/unique_pointer.h"

namespace Kestrin::Utilities::Hashing {
namespace {
using DigestPointer = Pointer::CFUniquePointer<EVP_MD_CTX*, EVP_MD_CTX_free>;
// Pieces stay within what a 32-bit length can express, as other digest
// back ends require.
constexpr size_t kMaxUpdate = std::numeric_limits<uint32_t>::max();
}  // namespace

struct Sha256::State {
    DigestPointer context{EVP_MD_CTX_new()};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->context ||
        EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256: cannot start the digest");
    }
}

Sha256::~Sha256() = default;

void Sha256::Update(const char* data, size_t length) {
    for (size_t offset = 0; offset < length;) {
        const size_t piece = std::min(length - offset, kMaxUpdate);
        if (EVP_DigestUpdate(state_->context.get(), data + offset, piece) != 1) {
            throw std::runtime_error("SHA-256: cannot update the digest");
        }
        offset += piece;
    }
}

std::vector<char> Sha256::Final() {
    std::vector<char> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(state_->context.get(), reinterpret_cast<unsigned char*>(digest.data()),
                           &size) != 1) {
        throw std::runtime_error("SHA-256: cannot finish the digest");
    }
    digest.resize(size);
    return digest;
}

}  // namespace Kestrin::Utilities::Hashing

namespace Kestrin::Utilities::Hashing {

namespace {

// Read ahead and released in blocks of this size: a few of them are all the
// mapping keeps resident.
constexpr size_t kMappingBlock = 8 << 20;
// Copied out of the mapping in pieces that stay in the processor's cache.
constexpr size_t kCopyPiece = 256 << 10;


// True when [data, data + length) lies in one shared, read-only mapping of a
// file: dropping such pages loses nothing, the next access reads them again.
bool IsReadOnlySharedFileMapping(const char* data, size_t length) {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        uintptr_t start = 0;
        uintptr_t end = 0;
        char permissions[5] = {};
        unsigned long long offset = 0;
        char device[32] = {};
        unsigned long long inode = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s %llx %31s %llu", &start, &end,
                        permissions, &offset, device, &inode) != 6) {
            continue;
        }
        if (begin < start || begin >= end) {
            continue;
        }
        return length <= end - begin && permissions[1] != 'w' && permissions[3] == 's' &&
               inode != 0;
    }
    return false;
}

}  // namespace

std::vector<char> SHA256HashBuffer(const char* data, const size_t& length,
                                   const size_t& chunk_size) {
    if (length != 0 && chunk_size == 0) {
        throw std::invalid_argument("SHA256HashBuffer: chunk size must be at least 1");
    }
    Sha256 digest;
    for (size_t offset = 0; offset < length; offset += chunk_size) {
        digest.Update(data + offset, std::min(chunk_size, length - offset));
    }
    return digest.Final();
}

std::vector<char> SHA256HashFileMapping(const char* data, size_t length) {
    Sha256 digest;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const bool release = length != 0 && reinterpret_cast<uintptr_t>(data) % page == 0 &&
                         IsReadOnlySharedFileMapping(data, length);
    const auto advise = [data](size_t offset, size_t size, int advice) {
        // Advice is a hint: a kernel that refuses it still hashes correctly.
        ::madvise(const_cast<char*>(data) + offset, size, advice);
    };
    // The first touch of each mapped page from this process costs a page-table
    // walk (in a virtual machine often an exit as well), which made hashing in
    // place slower than reading the file. The kernel reads the mapping for us
    // (process_vm_readv on ourselves) into a small buffer instead, through its
    // own view of the page cache; where that call is not allowed, the mapping
    // is hashed in place.
    std::vector<char> buffer(kCopyPiece);
    bool copy = true;
    const pid_t self = getpid();
    for (size_t offset = 0; offset < length; offset += kMappingBlock) {
        const size_t size = std::min(kMappingBlock, length - offset);
        const size_t next = offset + size;
        if (release && next < length) {
            advise(next, std::min(kMappingBlock, length - next), MADV_WILLNEED);
        }
        for (size_t piece = offset; piece < next; piece += kCopyPiece) {
            const size_t count = std::min(kCopyPiece, next - piece);
            iovec local{buffer.data(), count};
            iovec remote{const_cast<char*>(data) + piece, count};
            copy = copy &&
                   process_vm_readv(self, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(count);
            digest.Update(copy ? buffer.data() : data + piece, count);
        }
        if (release) {
            advise(offset, size, MADV_DONTNEED);
        }
    }
    return digest.Final();
}

}  // namespace Kestrin::Utilities::Hashing
