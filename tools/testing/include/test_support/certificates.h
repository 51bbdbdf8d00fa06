/*
 * Makes a key pair and an X.509 certificate in memory, signs it, writes both as PEM files, and
 * reads the start of validity back from such a file. MakeCertificate returns the two paths; given
 * as `issuer` to a later call, they are read again and that key signs the new certificate. Each
 * OpenSSL object and open file has an owner that releases it, so Check can throw at any step
 * without a leak.
 */
#pragma once

// Certificates made for a test with the X509 API, valid exactly when the test says (in the past,
// for certificates that have expired since), without moving the clock.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

namespace Kestrin::Testing {

// A certificate and its key, as PEM files.
struct CertificateFiles {
    // Both members are paths, not PEM text.
    std::string certificate;
    std::string key;
};

// Decides only the key usage and extended key usage extensions.
enum class CertificateUse { kCodeSigning, kTimestamping };

namespace certificates_detail {

// The free function is part of the type, so the owners below need no deleter argument and are
// built from a bare pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* value) const { Free(value); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

inline void Check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("making a test certificate: ") + what);
    }
}

// Callers use the result as a temporary, so the file is flushed and closed at the end of that
// statement, before anything reads it back.
inline std::unique_ptr<FILE, int (*)(FILE*)> Open(const std::string& path, const char* mode) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), mode), &std::fclose);
    Check(file != nullptr, path.c_str());
    return file;
}

}  // namespace certificates_detail

// Writes `<folder>/<name>.pem` and `<name>.key`: an end-entity P-256 certificate for `use`, with
// the subject O=Tovi Test[, OU=team], CN=name, valid from `not_before` to `not_after`, issued by
// `issuer` (self-signed without one).
inline CertificateFiles MakeCertificate(const std::string& folder, const std::string& name,
                                        const std::string& team, CertificateUse use,
                                        time_t not_before, time_t not_after,
                                        const CertificateFiles* issuer = nullptr) {
    using namespace certificates_detail;
    Key key(EVP_EC_gen("P-256"));
    Certificate certificate(X509_new());
    Name subject(X509_NAME_new());
    Check(key && certificate && subject, "allocation");
    const auto add = [&](const char* field, const std::string& value) {
        // The first -1 takes the length from the terminating null; the last two arguments append
        // the field as a new part of the name, so the order of the add calls is the order in the
        // subject.
        Check(X509_NAME_add_entry_by_txt(subject.get(), field, MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                         -1, 0) == 1,
              field);
    };
    add("O", "Tovi Test");
    if (!team.empty()) {
        add("OU", team);
    }
    add("CN", name);
    Certificate issuer_certificate;
    Key issuer_key;
    if (issuer) {
        issuer_certificate.reset(
            PEM_read_X509(Open(issuer->certificate, "r").get(), nullptr, nullptr, nullptr));
        issuer_key.reset(
            PEM_read_PrivateKey(Open(issuer->key, "r").get(), nullptr, nullptr, nullptr));
        Check(issuer_certificate && issuer_key, "the issuer cannot be read");
    }
    unsigned char serial[8];
    Check(RAND_bytes(serial, sizeof(serial)) == 1, "serial");
    // Without its top bit the number stays positive in an int64_t: a first byte of 0xff becomes
    // 0x7f. The loop then joins the bytes with the first one highest.
    serial[0] &= 0x7f;
    int64_t serial_value = 0;
    for (unsigned char byte : serial) {
        serial_value = serial_value << 8 | byte;
    }
    // The version field counts from zero, so 2 means version 3, the one that allows extensions.
    // The issuer name is copied from the issuer's subject, since verifiers match the two.
    Check(X509_set_version(certificate.get(), 2) == 1 &&
              ASN1_INTEGER_set_int64(X509_get_serialNumber(certificate.get()), serial_value) == 1 &&
              X509_set_subject_name(certificate.get(), subject.get()) == 1 &&
              X509_set_issuer_name(
                  certificate.get(),
                  issuer ? X509_get_subject_name(issuer_certificate.get()) : subject.get()) == 1 &&
              ASN1_TIME_set(X509_getm_notBefore(certificate.get()), not_before) != nullptr &&
              ASN1_TIME_set(X509_getm_notAfter(certificate.get()), not_after) != nullptr &&
              X509_set_pubkey(certificate.get(), key.get()) == 1,
          "fields");
    X509V3_CTX context;
    // The extension values below need no configuration database. "hash" is computed from the
    // subject certificate's public key, so the key must be set before this point.
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer ? issuer_certificate.get() : certificate.get(),
                   certificate.get(), nullptr, nullptr, 0);
    const bool code = use == CertificateUse::kCodeSigning;
    for (const auto& [nid, value] : {
             std::pair{NID_basic_constraints, "critical,CA:FALSE"},
             std::pair{NID_key_usage, code ? "critical,digitalSignature"
                                           : "critical,digitalSignature,nonRepudiation"},
             std::pair{NID_ext_key_usage, code ? "critical,codeSigning" : "critical,timeStamping"},
             std::pair{NID_subject_key_identifier, "hash"},
         }) {
        Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
        Check(extension && X509_add_ext(certificate.get(), extension.get(), -1) == 1, value);
    }
    // Signing comes last because the signature covers every field and extension. The call returns
    // the signature's length, hence the test for more than zero.
    Check(X509_sign(certificate.get(), issuer ? issuer_key.get() : key.get(), EVP_sha256()) > 0,
          "signing");
    CertificateFiles files{folder + "/" + name + ".pem", folder + "/" + name + ".key"};
    // The key is written without a passphrase, so a later call can read it as an issuer key
    // without being asked for one.
    Check(PEM_write_X509(Open(files.certificate, "w").get(), certificate.get()) == 1 &&
              PEM_write_PrivateKey(Open(files.key, "w").get(), key.get(), nullptr, nullptr, 0,
                                   nullptr, nullptr) == 1,
          "writing");
    return files;
}

// When the certificate in the PEM file becomes valid.
inline time_t NotBefore(const std::string& certificate_path) {
    using namespace certificates_detail;
    Certificate certificate(
        PEM_read_X509(Open(certificate_path, "r").get(), nullptr, nullptr, nullptr));
    tm when{};
    Check(certificate && ASN1_TIME_to_tm(X509_get0_notBefore(certificate.get()), &when) == 1,
          certificate_path.c_str());
    // The fields are in UTC; mktime would read them as local time and shift the result by the
    // zone's offset.
    return timegm(&when);
}

}  // namespace Kestrin::Testing
