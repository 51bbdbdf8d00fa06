#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/plist.h"
#include "foundation/signature_trailer.h"
#include "foundation/unique_pointer.h"
#include "signing_anchors.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace Kestrin::Utilities {
namespace {

void FreeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
void FreeBytes(unsigned char* bytes) {
    OPENSSL_free(bytes);
}

using BioHandle = Pointer::CFUniquePointer<BIO*, BIO_free>;
using CmsHandle = Pointer::CFUniquePointer<CMS_ContentInfo*, CMS_ContentInfo_free>;
using CertificateHandle = Pointer::CFUniquePointer<X509*, X509_free>;
using StoreHandle = Pointer::CFUniquePointer<X509_STORE*, X509_STORE_free>;
using CertificatesHandle = Pointer::CFUniquePointer<STACK_OF(X509)*, FreeCertificates>;
using BytesHandle = Pointer::CFUniquePointer<unsigned char*, FreeBytes>;
using StoreContextHandle = Pointer::CFUniquePointer<X509_STORE_CTX*, X509_STORE_CTX_free>;
using Pkcs7Handle = Pointer::CFUniquePointer<PKCS7*, PKCS7_free>;
using TstInfoHandle = Pointer::CFUniquePointer<TS_TST_INFO*, TS_TST_INFO_free>;
using VerifyContextHandle = Pointer::CFUniquePointer<TS_VERIFY_CTX*, TS_VERIFY_CTX_free>;

}  // namespace

namespace File {
namespace {

// The content is hashed through a buffer of this size, never read whole into memory.
constexpr size_t kStreamBufferSize = 64 * 1024;
// Verdicts kept; the oldest goes first.
constexpr size_t kVerdictCacheSize = 512;
// Files changed this recently are judged afresh each time.
constexpr time_t kRecentChangeSeconds = 2;

// OpenSSL keeps failures on a per-thread queue; none of ours may leak into other code.
struct ClearOpenSslErrors {
    ~ClearOpenSslErrors() { ERR_clear_error(); }
};

// The signed bytes of a file as an OpenSSL source: read from the descriptor through one
// fixed buffer; a file shorter than announced is a read error, never a shorter message.
struct RangeSource {
    int descriptor;
    uint64_t offset;
    uint64_t end;
    std::vector<unsigned char> buffer;
    size_t position = 0;
    size_t filled = 0;
};

int RangeRead(BIO* bio, char* out, int size) {
    auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
    if (source->position == source->filled) {
        const uint64_t left = source->end - source->offset;
        if (left == 0) {
            return 0;
        }
        const size_t count = static_cast<size_t>(std::min<uint64_t>(left, source->buffer.size()));
        if (!ReadAt(source->descriptor, source->offset, source->buffer.data(), count)) {
            return -1;
        }
        source->offset += count;
        source->position = 0;
        source->filled = count;
    }
    const size_t count = std::min(static_cast<size_t>(size), source->filled - source->position);
    std::memcpy(out, source->buffer.data() + source->position, count);
    source->position += count;
    return static_cast<int>(count);
}

long RangeControl(BIO* bio, int command, long, void*) {
    auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
    switch (command) {
        case BIO_CTRL_EOF:
            return source->offset == source->end && source->position == source->filled;
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

const BIO_METHOD* RangeMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* created =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "signed file range");
        if (created == nullptr) {
            throw std::bad_alloc();
        }
        BIO_meth_set_read(created, &RangeRead);
        BIO_meth_set_ctrl(created, &RangeControl);
        BIO_meth_set_create(created, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return created;
    }();
    return method;
}

// A detached signedData structure with exactly one signer that spans exactly `length` bytes.
CmsHandle ParseSignature(const unsigned char* data, size_t length) {
    const unsigned char* cursor = data;
    CmsHandle cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(length)));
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
    BytesHandle owned(text);
    if (length < 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
}

// The certificate the signature names as its signer, without judging it.
X509* UncheckedSigner(CMS_ContentInfo* cms, const CertificatesHandle& certificates) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    for (int i = 0; certificates && i < sk_X509_num(certificates.get()); ++i) {
        X509* certificate = sk_X509_value(certificates.get(), i);
        if (CMS_SignerInfo_cert_cmp(signer, certificate) == 0) {
            return certificate;
        }
    }
    return nullptr;
}

// When the certificates of a chain must have been valid: now, at a time a timestamp proved, or
// at no particular time (a quick refusal before the real check).
struct ValidAt {
    enum { kNow, kTime, kUnchecked } when = kNow;
    time_t time = 0;

    static ValidAt Time(time_t time) { return {kTime, time}; }
    static ValidAt Unchecked() { return {kUnchecked, 0}; }
};

// Code signers are judged by their extended key usage below; a timestamp authority's chain keeps
// the purpose the timestamp check asks for.
enum class Purpose { kCodeSigning, kTimestamping };

StoreHandle MakeStore(std::initializer_list<std::string_view> anchor_sets, ValidAt valid_at = {},
                      Purpose purpose = Purpose::kCodeSigning) {
    StoreHandle store(X509_STORE_new());
    if (!store) {
        throw std::bad_alloc();
    }
    for (const auto& pem : anchor_sets) {
        BioHandle input(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        while (input) {
            CertificateHandle anchor(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
            if (!anchor) {
                break;
            }
            X509_STORE_add_cert(store.get(), anchor.get());
        }
    }
    // An anchor need not be a self-signed root. The purpose is checked on the signer below: the
    // default for CMS would demand an e-mail certificate.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    if (purpose == Purpose::kCodeSigning) {
        X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    }
    if (valid_at.when == ValidAt::kTime) {
        X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), valid_at.time);
    } else if (valid_at.when == ValidAt::kUnchecked) {
        X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    }
    return store;
}

bool ChainsTo(X509* certificate, STACK_OF(X509) * untrusted, X509_STORE* store) {
    StoreContextHandle context(X509_STORE_CTX_new());
    return context && X509_STORE_CTX_init(context.get(), store, certificate, untrusted) == 1 &&
           X509_verify_cert(context.get()) == 1;
}

bool IsCodeSigner(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_XKUSAGE) != 0 &&
           (X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN) != 0;
}

// What a signature is for: its signed contentType attribute, which must name one of our kinds
// and equal the eContentType.
std::optional<SignatureKind> KindOf(CMS_ContentInfo* cms, CMS_SignerInfo* signer) {
    const auto* type = static_cast<const ASN1_OBJECT*>(
        CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_contentType), -3, V_ASN1_OBJECT));
    if (type == nullptr || OBJ_cmp(type, CMS_get0_eContentType(cms)) != 0) {
        return std::nullopt;
    }
    char text[128];
    const int length = OBJ_obj2txt(text, sizeof(text), type, 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(text)) {
        return std::nullopt;
    }
    return SignatureKindOfOid(std::string_view(text, static_cast<size_t>(length)));
}

// The signer's timestamp token: an empty handle when there is none, nothing when the attribute
// is there but is not exactly one token.
std::optional<Pkcs7Handle> StampOf(CMS_SignerInfo* signer) {
    const int index = CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1);
    if (index < 0) {
        return Pkcs7Handle();
    }
    if (CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, index) >= 0) {
        return std::nullopt;
    }
    X509_ATTRIBUTE* attribute = CMS_unsigned_get_attr(signer, index);
    ASN1_TYPE* value =
        X509_ATTRIBUTE_count(attribute) == 1 ? X509_ATTRIBUTE_get0_type(attribute, 0) : nullptr;
    if (value == nullptr || ASN1_TYPE_get(value) != V_ASN1_SEQUENCE) {
        return std::nullopt;
    }
    const unsigned char* start = ASN1_STRING_get0_data(value->value.sequence);
    const long length = ASN1_STRING_length(value->value.sequence);
    const unsigned char* cursor = start;
    Pkcs7Handle token(d2i_PKCS7(nullptr, &cursor, length));
    if (!token || cursor != start + length) {
        return std::nullopt;
    }
    return token;
}

// The time the token proves the signer's signature value existed, when it verifies under the
// timestamp anchors as they were at that time and its imprint is the value's SHA-256.
std::optional<time_t> StampTime(PKCS7* token, CMS_SignerInfo* signer) {
    TstInfoHandle info(PKCS7_to_TS_TST_INFO(token));
    if (!info) {
        return std::nullopt;
    }
    const X509_ALGOR* imprint = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(info.get()));
    tm when{};
    if (imprint == nullptr || OBJ_obj2nid(imprint->algorithm) != NID_sha256 ||
        ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &when) != 1) {
        return std::nullopt;
    }
    const time_t time = ::timegm(&when);
    ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(signer);
    VerifyContextHandle context(TS_VERIFY_CTX_new());
    BioHandle data(BIO_new_mem_buf(ASN1_STRING_get0_data(value), ASN1_STRING_length(value)));
    if (!context || !data) {
        throw std::bad_alloc();
    }
    TS_VERIFY_CTX_set_flags(context.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
    // The context owns what it is given.
    TS_VERIFY_CTX_set_store(context.get(), MakeStore({Anchors::kTimestampAnchorsPem},
                                                     ValidAt::Time(time), Purpose::kTimestamping)
                                               .release());
    TS_VERIFY_CTX_set_data(context.get(), data.release());
    if (TS_RESP_verify_token(context.get(), token) != 1) {
        return std::nullopt;
    }
    return time;
}

// One signed file: where its signature is and what it says, before anything is verified.
struct SignedFile {
    uint64_t content_size = 0;
    CmsHandle cms;
    CertificatesHandle certificates;
    CMS_SignerInfo* signer_info = nullptr;
    X509* signer = nullptr;
    SignatureKind kind = SignatureKind::kProgram;
    Pkcs7Handle stamp;  // empty when unstamped
};

// A signature of ours: one signer, one of our kinds, at most one well-formed timestamp token.
std::optional<SignedFile> ReadSignature(int descriptor, uint64_t size) {
    unsigned char footer[kSignatureFooterSize];
    const size_t footer_size = static_cast<size_t>(std::min<uint64_t>(size, sizeof(footer)));
    if (!ReadAt(descriptor, size - footer_size, footer, footer_size)) {
        return std::nullopt;
    }
    const auto trailer = ParseSignatureFooter(size, footer, footer_size);
    if (!trailer) {
        return std::nullopt;
    }
    std::vector<unsigned char> signature(static_cast<size_t>(trailer->signature_size));
    if (!ReadAt(descriptor, trailer->content_size, signature.data(), signature.size())) {
        return std::nullopt;
    }
    SignedFile file;
    file.content_size = trailer->content_size;
    file.cms = ParseSignature(signature.data(), signature.size());
    if (!file.cms) {
        return std::nullopt;
    }
    file.signer_info = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(file.cms.get()), 0);
    const auto kind = KindOf(file.cms.get(), file.signer_info);
    auto stamp = StampOf(file.signer_info);
    if (!kind || !stamp) {
        return std::nullopt;
    }
    file.kind = *kind;
    file.stamp = std::move(*stamp);
    file.certificates.reset(CMS_get1_certs(file.cms.get()));
    file.signer = UncheckedSigner(file.cms.get(), file.certificates);
    return file;
}

// What a verified signature vouches for.
struct Verdict {
    SignatureKind kind;
    std::string team;
};

// The verified signature's kind and signer's team, or nothing when it does not verify under the
// anchors. The content is streamed from the descriptor.
std::optional<Verdict> Verify(int descriptor, SignedFile& file) {
    ValidAt valid_at;
    if (file.stamp) {
        const auto stamped = StampTime(file.stamp.get(), file.signer_info);
        if (!stamped) {
            return std::nullopt;
        }
        valid_at = ValidAt::Time(*stamped);
    }
    const auto store =
        MakeStore({Anchors::kTeamAnchorsPem, Anchors::kPlatformAnchorsPem}, valid_at);
    RangeSource source{descriptor, 0, file.content_size,
                       std::vector<unsigned char>(kStreamBufferSize)};
    BioHandle content(BIO_new(RangeMethod()));
    if (!content) {
        return std::nullopt;
    }
    BIO_set_data(content.get(), &source);
    if (CMS_verify(file.cms.get(), nullptr, store.get(), content.get(), nullptr, CMS_BINARY) != 1) {
        return std::nullopt;
    }
    STACK_OF(X509)* signers = CMS_get0_signers(file.cms.get());
    if (signers == nullptr) {
        return std::nullopt;
    }
    X509* signer = sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    sk_X509_free(signers);
    if (signer == nullptr || !IsCodeSigner(signer)) {
        return std::nullopt;
    }
    auto team = TeamOf(signer);
    if (!team) {
        return std::nullopt;
    }
    if (team->empty() && ChainsTo(signer, file.certificates.get(),
                                  MakeStore({Anchors::kPlatformAnchorsPem}, valid_at).get())) {
        return Verdict{file.kind, kAppleTeamId};
    }
    return Verdict{file.kind, std::move(*team)};
}

// What identifies one version of a file: a change to its bytes changes the change time, which
// nobody can set.
struct FileIdentity {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;

    static FileIdentity Of(const struct stat& status) {
        return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
    }
    auto Tied() const {
        return std::tie(device, inode, size, modified.tv_sec, modified.tv_nsec, changed.tv_sec,
                        changed.tv_nsec);
    }
    bool operator<(const FileIdentity& other) const { return Tied() < other.Tied(); }
    bool operator==(const FileIdentity& other) const { return Tied() == other.Tied(); }
};

// Checked verdicts by file identity, shared by every thread of the process.
class VerdictCache {
  public:
    std::optional<std::optional<Verdict>> Find(const FileIdentity& identity) {
        std::lock_guard lock(mutex_);
        const auto found = verdicts_.find(identity);
        if (found == verdicts_.end()) {
            return std::nullopt;
        }
        return found->second;
    }

    void Store(const FileIdentity& identity, const std::optional<Verdict>& verdict) {
        std::lock_guard lock(mutex_);
        if (verdicts_.emplace(identity, verdict).second) {
            order_.push_back(identity);
        }
        while (order_.size() > kVerdictCacheSize) {
            verdicts_.erase(order_.front());
            order_.pop_front();
        }
    }

  private:
    std::mutex mutex_;
    std::map<FileIdentity, std::optional<Verdict>> verdicts_;
    std::deque<FileIdentity> order_;
};

bool ChangedRecently(const struct stat& status) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec - status.st_ctim.tv_sec < kRecentChangeSeconds;
}

VerdictCache& Verdicts() {
    static VerdictCache cache;
    return cache;
}

std::optional<std::string> TeamIfOfKind(const std::optional<Verdict>& verdict, SignatureKind kind) {
    if (!verdict || verdict->kind != kind) {
        return std::nullopt;
    }
    return verdict->team;
}

// The checked team of the open file signed as `kind`; `required_team`, when given, lets a signer
// that names another team or chains to no anchor be refused before the content is read.
std::optional<std::string> CheckedTeamOfFile(int descriptor, const struct stat& status,
                                             SignatureKind kind,
                                             std::optional<std::string_view> required_team) {
    const auto identity = FileIdentity::Of(status);
    if (auto verdict = Verdicts().Find(identity)) {
        return TeamIfOfKind(*verdict, kind);
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    if (size > kMaxSignedFileSize) {
        return std::nullopt;
    }
    auto file = ReadSignature(descriptor, size);
    if (!file || file->kind != kind) {
        return std::nullopt;
    }
    if (required_team &&
        (file->signer == nullptr || TeamOf(file->signer) != *required_team ||
         !ChainsTo(file->signer, file->certificates.get(),
                   MakeStore({Anchors::kTeamAnchorsPem}, ValidAt::Unchecked()).get()))) {
        return std::nullopt;
    }
    auto verdict = Verify(descriptor, *file);
    // A file changed while it was read proves nothing either way.
    struct stat after {};
    if (::fstat(descriptor, &after) != 0 || !(FileIdentity::Of(after) == identity)) {
        return std::nullopt;
    }
    // A file changed again within the same timestamp tick would look unchanged, so verdicts on
    // files changed in the last moments are not kept.
    if (!ChangedRecently(after)) {
        Verdicts().Store(identity, verdict);
    }
    return TeamIfOfKind(verdict, kind);
}

std::string UncheckedTeamOfFile(int descriptor, uint64_t size, SignatureKind kind) {
    const auto file = ReadSignature(descriptor, size);
    if (!file || file->signer == nullptr || file->kind != kind) {
        return "";
    }
    return TeamOf(file->signer).value_or("");
}

// Failures are no answer, never an exception.
std::optional<std::string> TeamOfOpenFile(
    int descriptor, bool check_validity, SignatureKind kind,
    std::optional<std::string_view> required_team = std::nullopt) noexcept {
    ClearOpenSslErrors clear;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::nullopt;
    }
    try {
        if (check_validity) {
            return CheckedTeamOfFile(descriptor, status, kind, required_team);
        }
        return UncheckedTeamOfFile(descriptor, static_cast<uint64_t>(status.st_size), kind);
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

std::optional<std::string> GetSignatureTeamId(const std::string& path, const bool& check_validity,
                                              SignatureKind kind) {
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
    return TeamOfOpenFile(*descriptor, check_validity, kind);
}

std::optional<std::string> GetOpenFileSignatureTeamId(int descriptor, SignatureKind kind) {
    return TeamOfOpenFile(descriptor, true, kind);
}

bool IsSignedByTeam(int descriptor, std::string_view team, SignatureKind kind) {
    return !team.empty() && TeamOfOpenFile(descriptor, true, kind, team) == team;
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
    return TeamOfOpenFile(*image, true, SignatureKind::kProgram);
}

}  // namespace File
}  // namespace Kestrin::Utilities
