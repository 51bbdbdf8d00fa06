#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/plist.h"
#include "foundation/signature_trailer.h"
#include "foundation/signing_anchors.h"
#include "foundation/unique_pointer.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace Kestrin::Utilities {
namespace {

struct Verifier;  // tag that keeps these handle types private to this file
template <typename T>
using Handle = Pointer::CFUniquePointer<T, Verifier>;

}  // namespace

template <>
void Pointer::CFUniquePointer<BIO*, Verifier>::TDelete(BIO* reference) {
    BIO_free(reference);
}
template <>
void Pointer::CFUniquePointer<CMS_ContentInfo*, Verifier>::TDelete(CMS_ContentInfo* reference) {
    CMS_ContentInfo_free(reference);
}
template <>
void Pointer::CFUniquePointer<X509*, Verifier>::TDelete(X509* reference) {
    X509_free(reference);
}
template <>
void Pointer::CFUniquePointer<X509_STORE*, Verifier>::TDelete(X509_STORE* reference) {
    X509_STORE_free(reference);
}
template <>
void Pointer::CFUniquePointer<STACK_OF(X509) *, Verifier>::TDelete(STACK_OF(X509) * reference) {
    sk_X509_pop_free(reference, X509_free);
}
template <>
void Pointer::CFUniquePointer<unsigned char*, Verifier>::TDelete(unsigned char* reference) {
    OPENSSL_free(reference);
}

namespace File {
namespace {

// Executables are far smaller; a larger file is not read into memory to be verified.
constexpr uint64_t kMaxVerifiedFileSize = 1ull << 30;

// OpenSSL keeps failures on a per-thread queue; none of ours may leak into other code.
struct ClearOpenSslErrors {
    ~ClearOpenSslErrors() { ERR_clear_error(); }
};

// A detached signedData structure with exactly one signer that spans exactly `length` bytes.
Handle<CMS_ContentInfo*> ParseSignature(const unsigned char* data, size_t length) {
    const unsigned char* cursor = data;
    Handle<CMS_ContentInfo*> cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(length)));
    if (!cms || cursor != data + length ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed ||
        CMS_is_detached(cms.get()) != 1 ||
        sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) {
        return {};
    }
    return cms;
}

// The certificate's first organizational unit, "" when it has none.
std::optional<std::string> TeamOf(X509* certificate) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    const int index = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (index < 0) {
        return std::string();
    }
    unsigned char* text = nullptr;
    const int length =
        ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    Handle<unsigned char*> owned(text);
    if (length < 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// The team the signature names, without judging it.
std::string UncheckedTeam(CMS_ContentInfo* cms) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    Handle<STACK_OF(X509)*> certificates(CMS_get1_certs(cms));
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
        X509* certificate = sk_X509_value(certificates.get(), i);
        if (CMS_SignerInfo_cert_cmp(signer, certificate) == 0) {
            return TeamOf(certificate).value_or("");
        }
    }
    return "";
}

Handle<X509_STORE*> MakeStore(std::initializer_list<std::string_view> anchor_sets) {
    Handle<X509_STORE*> store(X509_STORE_new());
    if (!store) {
        throw std::bad_alloc();
    }
    for (const auto& pem : anchor_sets) {
        Handle<BIO*> input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        while (input) {
            Handle<X509*> anchor(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
            if (!anchor) {
                break;
            }
            X509_STORE_add_cert(store.get(), anchor.get());
        }
    }
    // An anchor need not be a self-signed root. The purpose is checked on the signer below: the
    // default for CMS would demand an e-mail certificate.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// The verified signer's team, or nothing when the signature does not verify under the anchors.
std::optional<std::string> VerifiedTeam(CMS_ContentInfo* cms, const unsigned char* content,
                                        size_t content_size, X509_STORE* store) {
    Handle<BIO*> data(BIO_new_mem_buf(content, static_cast<int>(content_size)));
    if (!data || CMS_verify(cms, nullptr, store, data.get(), nullptr, CMS_BINARY) != 1) {
        return std::nullopt;
    }
    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    if (signers == nullptr) {
        return std::nullopt;
    }
    const int count = sk_X509_num(signers);
    X509* signer = count == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    const bool code_signing = signer != nullptr &&
                              (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
                              (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) != 0;
    if (!code_signing) {
        return std::nullopt;
    }
    return TeamOf(signer);
}

std::optional<std::string> CheckedTeamOfFile(int descriptor, uint64_t size) {
    if (size > kMaxVerifiedFileSize) {
        return std::nullopt;
    }
    // One read: what is parsed and what is verified are the same bytes, whatever happens to
    // the file meanwhile.
    std::vector<unsigned char> bytes(static_cast<size_t>(size));
    if (!ReadAt(descriptor, 0, bytes.data(), bytes.size())) {
        return std::nullopt;
    }
    const size_t footer_size = std::min(bytes.size(), kSignatureFooterSize);
    const auto trailer =
        ParseSignatureFooter(size, bytes.data() + bytes.size() - footer_size, footer_size);
    if (!trailer || trailer->content_size > INT_MAX) {
        return std::nullopt;
    }
    const unsigned char* content = bytes.data();
    const auto content_size = static_cast<size_t>(trailer->content_size);
    auto cms = ParseSignature(content + content_size, static_cast<size_t>(trailer->signature_size));
    if (!cms) {
        return std::nullopt;
    }
    const auto team =
        VerifiedTeam(cms.get(), content, content_size,
                     MakeStore({Anchors::kTeamAnchorsPem, Anchors::kPlatformAnchorsPem}).get());
    if (!team || !team->empty()) {
        return team;
    }
    if (VerifiedTeam(cms.get(), content, content_size,
                     MakeStore({Anchors::kPlatformAnchorsPem}).get())) {
        return kAppleTeamId;
    }
    return team;
}

std::string UncheckedTeamOfFile(int descriptor, uint64_t size) {
    std::vector<unsigned char> footer(std::min<uint64_t>(size, kSignatureFooterSize));
    if (!ReadAt(descriptor, size - footer.size(), footer.data(), footer.size())) {
        return "";
    }
    const auto trailer = ParseSignatureFooter(size, footer.data(), footer.size());
    if (!trailer) {
        return "";
    }
    std::vector<unsigned char> signature(static_cast<size_t>(trailer->signature_size));
    if (!ReadAt(descriptor, trailer->content_size, signature.data(), signature.size())) {
        return "";
    }
    const auto cms = ParseSignature(signature.data(), signature.size());
    return cms ? UncheckedTeam(cms.get()) : "";
}

// Failures are no answer, never an exception.
std::optional<std::string> TeamOfOpenFile(int descriptor, bool check_validity) noexcept {
    ClearOpenSslErrors clear;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    try {
        if (check_validity) {
            return CheckedTeamOfFile(descriptor, size);
        }
        return UncheckedTeamOfFile(descriptor, size);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// SO_PEERCRED as an option of the socket library, so that a failure is its system error.
class PeerCredentials {
  public:
    template <typename Protocol>
    int level(const Protocol&) const {
        return SOL_SOCKET;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return SO_PEERCRED;
    }
    template <typename Protocol>
    void* data(const Protocol&) {
        return &credentials_;
    }
    template <typename Protocol>
    size_t size(const Protocol&) const {
        return sizeof(credentials_);
    }
    template <typename Protocol>
    void resize(const Protocol&, size_t size) {
        if (size != sizeof(credentials_)) {
            throw std::length_error("peer credentials of unexpected size");
        }
    }
    pid_t pid() const { return credentials_.pid; }

  private:
    ucred credentials_{};
};

// A descriptor of the peer process itself, where the kernel offers one (Linux 6.5 and later):
// nothing when it does not, an empty handle when the peer is already gone.
std::optional<std::shared_ptr<int>> PeerProcessDescriptor(int socket) {
    int descriptor = -1;
    socklen_t length = sizeof(descriptor);
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &descriptor, &length) != 0) {
        if (errno == ENOPROTOOPT) {
            return std::nullopt;
        }
        return std::shared_ptr<int>();
    }
    return AdoptFileDescriptor(length == sizeof(descriptor) ? descriptor : -1);
}

bool ProcessAlive(int process_descriptor) {
    return ::syscall(SYS_pidfd_send_signal, process_descriptor, 0, nullptr, 0) == 0;
}

}  // namespace

std::optional<std::string> GetSignatureTeamId(const std::string& path, const bool& check_validity) {
    std::string executable = path;
    boost::system::error_code error;
    if (boost::filesystem::is_directory(path, error)) {
        const std::string name = Bundle::GetAppExecutablePath(path);
        if (name.empty()) {
            return std::nullopt;
        }
        executable = Path::PathCombine(path, "Contents/MacOS", name);
    }
    // Non-blocking, so that a named pipe at the path cannot stall the caller.
    const auto descriptor = GetSharedFileDescriptor(executable, O_RDONLY | O_NONBLOCK);
    if (!descriptor) {
        return std::nullopt;
    }
    return TeamOfOpenFile(*descriptor, check_validity);
}

std::optional<std::string> GetPeerSignatureTeamId(
    boost::asio::local::stream_protocol::socket& socket) {
    PeerCredentials credentials;
    socket.get_option(credentials);
    if (credentials.pid() <= 0) {
        return std::nullopt;
    }
    const auto process = PeerProcessDescriptor(socket.native_handle());
    if (process && !*process) {
        return std::nullopt;
    }
    // /proc/PID/exe opens the image the process runs, even when its file was since replaced or
    // deleted; the path it names may hold something else by now.
    const auto image = GetSharedFileDescriptor(
        "/proc/" + std::to_string(credentials.pid()) + "/exe", O_RDONLY | O_NONBLOCK);
    if (!image) {
        return std::nullopt;
    }
    // Still alive after the open, so the process id was not handed to another process meanwhile.
    if (process && !ProcessAlive(**process)) {
        return std::nullopt;
    }
    return TeamOfOpenFile(*image, true);
}

}  // namespace File
}  // namespace Kestrin::Utilities
