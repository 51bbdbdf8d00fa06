#include "tsa/authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "foundation/openssl_error.h"
#include "foundation/unique_pointer.h"

namespace Kestrin::Tsa {
namespace {

void FreeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
void FreeBytes(unsigned char* bytes) {
    OPENSSL_free(bytes);
}

using Utilities::OpenSsl::Fail;
using Utilities::Pointer::CFUniquePointer;
using BioHandle = CFUniquePointer<BIO*, BIO_free>;
using CertificateHandle = CFUniquePointer<X509*, X509_free>;
using CertificatesHandle = CFUniquePointer<STACK_OF(X509)*, FreeCertificates>;
using KeyHandle = CFUniquePointer<EVP_PKEY*, EVP_PKEY_free>;
using ContextHandle = CFUniquePointer<TS_RESP_CTX*, TS_RESP_CTX_free>;
using ResponseHandle = CFUniquePointer<TS_RESP*, TS_RESP_free>;
using ObjectHandle = CFUniquePointer<ASN1_OBJECT*, ASN1_OBJECT_free>;
using BigNumberHandle = CFUniquePointer<BIGNUM*, BN_free>;
using BytesHandle = CFUniquePointer<unsigned char*, FreeBytes>;

BioHandle OpenFile(const std::string& path) {
    BioHandle input(BIO_new_file(path.c_str(), "r"));
    if (!input) {
        Fail("cannot read " + path);
    }
    return input;
}

// Random 64-bit serial numbers: unique without a counter kept on disk.
ASN1_INTEGER* RandomSerial(TS_RESP_CTX*, void*) {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
        return nullptr;
    }
    // BN_bin2bn reads big-endian, so clearing the top bit keeps the serial below 2^63 and its DER
    // form needs no extra leading zero byte: a first byte of ff becomes 7f.
    bytes[0] &= 0x7f;
    BigNumberHandle number(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    return number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr;
}

// A request is a digest and a few small fields.
constexpr size_t kMaxRequestSize = 64 * 1024;

// The data pointer refers to the authority's own time_, so a context using this callback must not
// outlive the authority.
int FixedTime(TS_RESP_CTX*, void* data, long* seconds, long* microseconds) {
    *seconds = static_cast<long>(*static_cast<const time_t*>(data));
    *microseconds = 0;
    return 1;
}

}  // namespace

// Held through a shared_ptr, so copies of an Authority share one identity and the header can leave
// this type incomplete.
struct Authority::Identity {
    CertificateHandle certificate;
    CertificatesHandle chain;
    KeyHandle key;
};

Authority::Authority(std::string certificate_path, std::string key_path) {
    auto identity = std::make_shared<Identity>();
    auto certificates = OpenFile(certificate_path);
    identity->certificate.reset(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
    if (!identity->certificate) {
        Fail("no certificate in " + certificate_path);
    }
    identity->chain.reset(sk_X509_new_null());
    // Whatever follows the first certificate becomes the chain. The stack owns a certificate once
    // the push succeeds, hence the release; after a failed push the handle still frees it.
    while (identity->chain) {
        CertificateHandle next(PEM_read_bio_X509(certificates.get(), nullptr, nullptr, nullptr));
        if (!next || sk_X509_push(identity->chain.get(), next.get()) == 0) {
            break;
        }
        next.release();
    }
    // Fail reports the oldest error, so without this a later key failure would be explained by the
    // loop's last read.
    ERR_clear_error();  // the end of the PEM file
    auto keys = OpenFile(key_path);
    identity->key.reset(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
    if (!identity->key) {
        Fail("no private key in " + key_path);
    }
    if (X509_check_private_key(identity->certificate.get(), identity->key.get()) != 1) {
        Fail("the key in " + key_path + " does not belong to " + certificate_path);
    }
    // A certificate that may not stamp is refused here, with the reason.
    ContextHandle context(TS_RESP_CTX_new());
    if (!context || TS_RESP_CTX_set_signer_cert(context.get(), identity->certificate.get()) != 1) {
        Fail(certificate_path + " is not a time-stamping certificate");
    }
    identity_ = std::move(identity);
}

std::vector<unsigned char> Authority::Answer(const std::vector<unsigned char>& request) const {
    if (request.size() > kMaxRequestSize) {
        Fail("the timestamp request is too large");
    }
    // One context per answer: an answer keeps its request and response in it.
    ContextHandle context(TS_RESP_CTX_new());
    // The 1 admits dotted numbers only, not object names. The string copy supplies the terminator
    // that a string_view does not promise.
    ObjectHandle policy(OBJ_txt2obj(std::string(kDevelopmentPolicyOid).c_str(), 1));
    if (!context || !policy ||
        TS_RESP_CTX_set_signer_cert(context.get(), identity_->certificate.get()) != 1 ||
        TS_RESP_CTX_set_signer_key(context.get(), identity_->key.get()) != 1 ||
        TS_RESP_CTX_set_certs(context.get(), identity_->chain.get()) != 1 ||
        TS_RESP_CTX_set_def_policy(context.get(), policy.get()) != 1 ||
        TS_RESP_CTX_add_md(context.get(), EVP_sha256()) != 1 ||
        TS_RESP_CTX_set_signer_digest(context.get(), EVP_sha256()) != 1 ||
        TS_RESP_CTX_set_ess_cert_id_digest(context.get(), EVP_sha256()) != 1) {
        Fail("cannot set up the time-stamping authority");
    }
    TS_RESP_CTX_set_serial_cb(context.get(), &RandomSerial, nullptr);
    if (time_) {
        TS_RESP_CTX_set_time_cb(context.get(), &FixedTime, const_cast<time_t*>(&*time_));
    }
    // An empty vector may have a null data pointer, which BIO_new_mem_buf refuses. A dummy byte
    // with length 0 lets an empty request reach OpenSSL and be rejected like other malformed
    // input.
    static const unsigned char kNothing = 0;
    BioHandle input(BIO_new_mem_buf(request.empty() ? &kNothing : request.data(),
                                    static_cast<int>(request.size())));
    ResponseHandle response(input ? TS_RESP_create_response(context.get(), input.get()) : nullptr);
    unsigned char* der = nullptr;
    // With der null, i2d allocates the buffer itself; the handle then frees it even if building
    // the vector throws.
    const int length = response ? i2d_TS_RESP(response.get(), &der) : -1;
    BytesHandle owned(der);
    if (length <= 0) {
        Fail("cannot answer the timestamp request");
    }
    ERR_clear_error();  // a rejected request leaves its reason in the answer, not here
    return std::vector<unsigned char>(der, der + length);
}

}  // namespace Kestrin::Tsa
