#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

#include "codesign/signer.h"
#include "foundation/code_signature.h"
#include "foundation/filesystem.h"
#include "foundation/seal.h"
#include "foundation/signature_trailer.h"
#include "foundation/openssl_error.h"
#include "foundation/unique_pointer.h"
#include "tsa/authority.h"

namespace Kestrin {
namespace {

// CFUniquePointer takes a function of one argument, while sk_X509_pop_free also needs the function
// that frees each element. This frees the stack together with the certificates it holds.
void FreeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
// OPENSSL_free is a macro and cannot be a template argument itself.
void FreeBytes(unsigned char* bytes) {
    OPENSSL_free(bytes);
}

using Utilities::OpenSsl::Fail;
using BioHandle = Utilities::Pointer::CFUniquePointer<BIO*, BIO_free>;
using CmsHandle = Utilities::Pointer::CFUniquePointer<CMS_ContentInfo*, CMS_ContentInfo_free>;
using CertificateHandle = Utilities::Pointer::CFUniquePointer<X509*, X509_free>;
using KeyHandle = Utilities::Pointer::CFUniquePointer<EVP_PKEY*, EVP_PKEY_free>;
using CertificatesHandle = Utilities::Pointer::CFUniquePointer<STACK_OF(X509)*, FreeCertificates>;
using BytesHandle = Utilities::Pointer::CFUniquePointer<unsigned char*, FreeBytes>;
using ObjectHandle = Utilities::Pointer::CFUniquePointer<ASN1_OBJECT*, ASN1_OBJECT_free>;
using RequestHandle = Utilities::Pointer::CFUniquePointer<TS_REQ*, TS_REQ_free>;
using ImprintHandle = Utilities::Pointer::CFUniquePointer<TS_MSG_IMPRINT*, TS_MSG_IMPRINT_free>;
using AlgorithmHandle = Utilities::Pointer::CFUniquePointer<X509_ALGOR*, X509_ALGOR_free>;
using IntegerHandle = Utilities::Pointer::CFUniquePointer<ASN1_INTEGER*, ASN1_INTEGER_free>;
using BigNumberHandle = Utilities::Pointer::CFUniquePointer<BIGNUM*, BN_free>;
using ResponseHandle = Utilities::Pointer::CFUniquePointer<TS_RESP*, TS_RESP_free>;
using VerifyContextHandle = Utilities::Pointer::CFUniquePointer<TS_VERIFY_CTX*, TS_VERIFY_CTX_free>;
using CurlHandle = Utilities::Pointer::CFUniquePointer<CURL*, curl_easy_cleanup>;
using CurlListHandle = Utilities::Pointer::CFUniquePointer<curl_slist*, curl_slist_free_all>;

}  // namespace

namespace CodeSign {
namespace {

std::vector<unsigned char> ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail("cannot read " + path);
    }
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

// The BIO keeps its read position, so repeated PEM reads on one handle walk through the file; Sign
// relies on this to find the certificates after the first.
BioHandle OpenPem(const std::string& path) {
    BioHandle input(BIO_new_file(path.c_str(), "r"));
    if (!input) {
        Fail("cannot read " + path);
    }
    return input;
}

// The bytes a signature covers: the file without the trailer of an earlier signature.
size_t ContentSize(const std::vector<unsigned char>& file) {
    // A file shorter than a footer is passed whole, which keeps the pointer below from running
    // before its start. With a valid footer the result is the size without signature and footer,
    // so signing twice covers the same bytes as signing once and the file does not gather
    // trailers.
    const size_t footer_size = std::min(file.size(), Utilities::File::kSignatureFooterSize);
    const auto trailer = Utilities::File::ParseSignatureFooter(
        file.size(), file.data() + file.size() - footer_size, footer_size);
    return trailer ? static_cast<size_t>(trailer->content_size) : file.size();
}

// Takes ownership of a buffer that an i2d function allocated and returns a copy of it. The handle
// comes before the length check so that the buffer is freed when Fail throws too; i2d functions
// report an error as a length of zero or less.
std::vector<unsigned char> Der(const unsigned char* der, int length, const char* what) {
    BytesHandle owned(const_cast<unsigned char*>(der));
    if (length <= 0) {
        Fail(std::string("encoding ") + what + " failed");
    }
    return std::vector<unsigned char>(der, der + length);
}

// Far above any answer an authority sends for one digest.
constexpr size_t kMaxTimestampReply = 1 << 20;

size_t CollectReply(char* data, size_t size, size_t count, void* user) {
    auto* reply = static_cast<std::string*>(user);
    // Returning a count other than the one offered makes curl abort the transfer. With 1,048,000
    // bytes held, a chunk of 1,000 would pass the limit of 1,048,576 and is refused; a reply of
    // exactly the limit is accepted.
    if (reply->size() + size * count > kMaxTimestampReply) {
        return 0;
    }
    reply->append(data, size * count);
    return size * count;
}

// The authority's answer to a request sent to it over HTTP(S) as RFC 3161 describes.
std::vector<unsigned char> AskAuthority(const std::string& url,
                                        const std::vector<unsigned char>& request) {
    CurlHandle curl(curl_easy_init());
    CurlListHandle headers(curl_slist_append(nullptr, "Content-Type: application/timestamp-query"));
    if (!curl || !headers) {
        Fail("cannot set up a request to " + url);
    }
    std::string reply;
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    // Any other scheme, such as file, fails in curl_easy_perform.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    // curl keeps this pointer without copying the bytes, so `request` must outlive the transfer,
    // as must the header list. The size is set explicitly because DER may hold zero bytes, at
    // which a string length would stop.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(request.size()));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &CollectReply);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    // The connection may take 30 seconds and the whole exchange 120, so a silent authority cannot
    // hang the signing. CURLOPT_NOSIGNAL keeps curl from using signals for its timeouts.
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(curl.get());
    if (result != CURLE_OK) {
        Fail("the time-stamping authority " + url +
             " cannot be reached: " + curl_easy_strerror(result));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    // curl reports success for any completed HTTP exchange, so the status needs its own check.
    // Redirects are not followed by default and end here as well.
    if (status != 200) {
        Fail("the time-stamping authority " + url + " answered " + std::to_string(status));
    }
    return std::vector<unsigned char>(reply.begin(), reply.end());
}

// An RFC 3161 timestamp token (DER) over the SHA-256 of a signature value, from the authority
// `timestamping` names; the answer must be granted and match the request.
std::vector<unsigned char> TimestampToken(const ASN1_OCTET_STRING* signature_value,
                                          const Timestamping& timestamping) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(ASN1_STRING_get0_data(signature_value),
           static_cast<size_t>(ASN1_STRING_length(signature_value)), digest);
    RequestHandle request(TS_REQ_new());
    ImprintHandle imprint(TS_MSG_IMPRINT_new());
    AlgorithmHandle algorithm(X509_ALGOR_new());
    unsigned char nonce_bytes[8];
    if (!request || !imprint || !algorithm || RAND_bytes(nonce_bytes, sizeof(nonce_bytes)) != 1) {
        Fail("cannot make a timestamp request");
    }
    // Clearing the top bit keeps the nonce below 2^63, so DER needs no extra zero byte in front to
    // mark it as positive: a first byte of 0xC3 becomes 0x43.
    nonce_bytes[0] &= 0x7f;
    BigNumberHandle nonce_number(BN_bin2bn(nonce_bytes, sizeof(nonce_bytes), nullptr));
    IntegerHandle nonce(nonce_number ? BN_to_ASN1_INTEGER(nonce_number.get(), nullptr) : nullptr);
    // The TS setters copy what they are given, so the handles still own and free their objects.
    // The last call asks the authority to put its certificate into the token, so a verifier can
    // find it there.
    if (!nonce ||
        X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1 ||
        TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1 ||
        TS_MSG_IMPRINT_set_msg(imprint.get(), digest, sizeof(digest)) != 1 ||
        TS_REQ_set_version(request.get(), 1) != 1 ||
        TS_REQ_set_msg_imprint(request.get(), imprint.get()) != 1 ||
        TS_REQ_set_nonce(request.get(), nonce.get()) != 1 ||
        TS_REQ_set_cert_req(request.get(), 1) != 1) {
        Fail("cannot make a timestamp request");
    }
    unsigned char* request_der = nullptr;
    const int request_length = i2d_TS_REQ(request.get(), &request_der);
    const auto query = Der(request_der, request_length, "the timestamp request");

    std::vector<unsigned char> answer;
    // A URL wins when a local certificate is named too. Sign calls this function only when at
    // least one of the two is set.
    if (!timestamping.url.empty()) {
        answer = AskAuthority(timestamping.url, query);
    } else {
        Tsa::Authority authority(timestamping.certificate_path, timestamping.key_path);
        authority.StampAt(timestamping.time);
        answer = authority.Answer(query);
    }
    // d2i_TS_RESP moves the cursor past what it parsed. Anything left over means that the answer
    // is not exactly one response, and it is rejected.
    const unsigned char* cursor = answer.data();
    ResponseHandle response(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(answer.size())));
    if (!response || cursor != answer.data() + answer.size()) {
        Fail("the time-stamping authority's answer is not a timestamp response");
    }
    // Granted, and for this very request; whose token it is, the verifier judges by its anchors.
    VerifyContextHandle check(TS_REQ_to_TS_VERIFY_CTX(request.get(), nullptr));
    // The context comes from the request and has no certificate store, so this compares the
    // status, the digest and the nonce but does not check the token's signature. The nonce is what
    // tells a fresh answer from an older one for the same digest.
    if (!check || TS_RESP_verify_response(check.get(), response.get()) != 1) {
        Fail("the time-stamping authority refused or answered another request");
    }
    unsigned char* token_der = nullptr;
    // The token still belongs to the response, so only its encoding is handed on.
    const int token_length = i2d_PKCS7(TS_RESP_get_token(response.get()), &token_der);
    return Der(token_der, token_length, "the timestamp token");
}

std::vector<unsigned char> Sign(const unsigned char* content, size_t content_size,
                                const std::string& certificate_path, const std::string& key_path,
                                Utilities::File::SignatureKind kind,
                                const Timestamping& timestamping) {
    auto certificates = OpenPem(certificate_path);
    // The first certificate in the file is the signer's; the ones after it become the chain. Their
    // order matters, since the private key is checked against the first.
    CertificateHandle certificate(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    if (!certificate) {
        Fail("no certificate in " + certificate_path);
    }
    CertificatesHandle chain(sk_X509_new_null());
    while (true) {
        CertificateHandle intermediate(
            PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
        if (!intermediate) {
            break;
        }
        if (!chain || sk_X509_push(chain.get(), intermediate.get()) == 0) {
            Fail("cannot keep the certificate chain");
        }
        // The stack owns the certificate once the push has succeeded. Releasing it earlier would
        // leak it on a failed push, and not releasing it would free it twice.
        intermediate.release();
    }
    // Reading past the last certificate leaves an error in the queue, and Fail would report it as
    // the cause of a later, unrelated failure.
    ERR_clear_error();  // the end of the PEM file
    auto keys = OpenPem(key_path);
    KeyHandle key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
    if (!key) {
        Fail("no private key in " + key_path);
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        Fail("the key does not belong to the certificate");
    }
    // BIO_new_mem_buf takes its length as an int, so 2,147,483,647 bytes is the most that the cast
    // below can carry.
    if (content_size > INT_MAX) {
        Fail("file too large to sign");
    }
    // The kind is the signed content type: it is part of what the signature covers.
    constexpr unsigned int flags = CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP;
    ObjectHandle type(OBJ_txt2obj(std::string(Utilities::File::SignatureKindOid(kind)).c_str(), 1));
    BioHandle data(BIO_new_mem_buf(content, static_cast<int>(content_size)));
    // CMS_PARTIAL puts off the signing until CMS_final. The content type has to be set in between,
    // because CMS_final copies it into the signed attributes; a signature made for a seal
    // therefore cannot be relabelled as one for a program.
    CmsHandle cms(
        CMS_sign(certificate.get(), key.get(), chain.get(), nullptr, flags | CMS_PARTIAL));
    if (!type || !data || !cms || CMS_set1_eContentType(cms.get(), type.get()) != 1 ||
        CMS_final(cms.get(), data.get(), nullptr, flags) != 1) {
        Fail("signing failed");
    }
    // The stamp covers the signature value, which exists only after CMS_final. It goes in as an
    // unsigned attribute, so adding it does not invalidate the signature. CMS_sign added a single
    // signer, hence index 0.
    if (!timestamping.empty()) {
        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        const auto token = TimestampToken(CMS_SignerInfo_get0_signature(signer), timestamping);
        if (CMS_unsigned_add1_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE,
                                          token.data(), static_cast<int>(token.size())) != 1) {
            Fail("cannot add the timestamp to the signature");
        }
    }
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    return Der(der, length, "the signature");
}

void WriteAll(int descriptor, const unsigned char* data, size_t length) {
    while (length > 0) {
        // A write may take fewer bytes than asked: if 4,096 of 10,000 are taken, the next round
        // offers the remaining 5,904. An interrupted call is repeated, and a count of zero is an
        // error, since the loop would otherwise not end.
        const ssize_t count = ::write(descriptor, data, length);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            Fail("write failed");
        }
        data += count;
        length -= static_cast<size_t>(count);
    }
}

}  // namespace

void SignFile(const std::string& path, const std::string& certificate_path,
              const std::string& key_path, const std::string& expected_team,
              Utilities::File::SignatureKind kind, const Timestamping& timestamping) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        Fail("not a regular file: " + path);
    }
    const auto file = ReadAll(path);
    const size_t content_size = ContentSize(file);
    // Signing comes before the temporary file is made, so a bad key or an unreachable authority
    // leaves nothing to clean up.
    const auto signature =
        Sign(file.data(), content_size, certificate_path, key_path, kind, timestamping);
    // A footer that claims more than this limit is read as no signature at all, so such a file
    // would count as unsigned.
    if (signature.size() > Utilities::File::kMaxSignatureSize) {
        Fail("signature too large");
    }
    const auto footer = Utilities::File::MakeSignatureFooter(signature.size());

    std::string temporary = path + ".sign-XXXXXX";
    // mkstemp writes the chosen name into `temporary`, which the later steps use. The file lies
    // beside the target so that both are normally on one filesystem, as a rename requires.
    const auto descriptor = Utilities::File::AdoptFileDescriptor(::mkstemp(temporary.data()));
    if (!descriptor) {
        Fail("cannot create a file beside " + path);
    }
    try {
        // The order is the file format: readers find the footer at the very end, take the
        // signature's length from it and count back to where the content stops.
        WriteAll(*descriptor, file.data(), content_size);
        WriteAll(*descriptor, signature.data(), signature.size());
        WriteAll(*descriptor, footer.data(), footer.size());
        // mkstemp creates the file with mode 0600, so the original mode is restored here. This
        // follows the writes because writing can clear the set-user-ID and set-group-ID bits. The
        // fsync puts the data on disk before the new file takes over the name.
        if (::fchmod(*descriptor, status.st_mode & 07777) != 0 || ::fsync(*descriptor) != 0) {
            Fail("cannot finish " + temporary);
        }
        // Checked on the finished temporary file, so a certificate of the wrong team leaves the
        // original untouched. The team is read without asking for trust; a signature that gives no
        // team fails the comparison too.
        if (!expected_team.empty() &&
            Utilities::File::GetSignatureTeamId(temporary, false, kind) != expected_team) {
            Fail("the certificate in " + certificate_path + " does not name the team " +
                 expected_team);
        }
        Utilities::File::MoveFile(temporary, path);
    } catch (...) {
        boost::system::error_code ignored;
        // The error_code form does not throw, so a failed removal cannot replace the exception on
        // its way out.
        boost::filesystem::remove(temporary, ignored);
        throw;
    }
}

std::string SealItem(const std::string& item_path, const std::string& certificate_path,
                     const std::string& key_path, const Utilities::Releases::Release& release,
                     const std::string& expected_team, const Timestamping& timestamping) {
    const boost::filesystem::path item = boost::filesystem::path(item_path).lexically_normal();
    const std::string name = item.filename().string();
    // A bare name such as `Tovi.app` has no parent, and without the "." the seal's path would
    // start at the root directory.
    const std::string parent = item.has_parent_path() ? item.parent_path().string() : ".";
    if (!Utilities::Seal::SealableName(name)) {
        Fail("not an item that can be sealed: " + item_path);
    }
    // O_NOFOLLOW refuses an item that is itself a link. The tree is then read through this
    // descriptor, so it is the folder opened here that gets recorded, even if the path changes
    // meanwhile.
    const auto folder = Utilities::File::AdoptFileDescriptor(
        ::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        Fail("not a folder: " + item_path);
    }
    std::string text;
    try {
        // The tree is recorded before the temporary seal is created. For a bundle that file lies
        // inside the tree and would otherwise be listed in its own seal.
        text = Utilities::Seal::Serialize(Utilities::Seal::RecordTree(
            *folder, name, release, Utilities::Seal::InnerSealPath(name)));
    } catch (const Utilities::Seal::SealError& error) {
        Fail(item_path + ": " + error.what());
    }
    const std::string seal_path = parent + "/" + Utilities::Seal::SealPathFor(name);
    std::string temporary = seal_path + ".seal-XXXXXX";
    const auto descriptor = Utilities::File::AdoptFileDescriptor(::mkstemp(temporary.data()));
    if (!descriptor) {
        Fail("cannot create a file beside " + seal_path);
    }
    try {
        WriteAll(*descriptor, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // SignFile carries over the mode of the file it signs, so setting 0644 here decides the
        // mode of the final seal.
        if (::fchmod(*descriptor, 0644) != 0) {
            Fail("cannot finish " + temporary);
        }
        // SignFile puts a new file at `temporary`, after which the descriptor refers to the old
        // unsigned one and must not be written to. The seal's path receives the file only once it
        // is signed, so a failure leaves an earlier seal in place.
        SignFile(temporary, certificate_path, key_path, expected_team,
                 Utilities::File::SignatureKind::kSeal, timestamping);
        Utilities::File::MoveFile(temporary, seal_path);
    } catch (...) {
        boost::system::error_code ignored;
        boost::filesystem::remove(temporary, ignored);
        throw;
    }
    return seal_path;
}

}  // namespace CodeSign
}  // namespace Kestrin
