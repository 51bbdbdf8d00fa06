#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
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
#include "foundation/unique_pointer.h"

namespace Kestrin {
namespace {

void FreeCertificates(STACK_OF(X509) * certificates) {
    sk_X509_pop_free(certificates, X509_free);
}
void FreeBytes(unsigned char* bytes) {
    OPENSSL_free(bytes);
}

using BioHandle = Utilities::Pointer::CFUniquePointer<BIO*, BIO_free>;
using CmsHandle = Utilities::Pointer::CFUniquePointer<CMS_ContentInfo*, CMS_ContentInfo_free>;
using CertificateHandle = Utilities::Pointer::CFUniquePointer<X509*, X509_free>;
using KeyHandle = Utilities::Pointer::CFUniquePointer<EVP_PKEY*, EVP_PKEY_free>;
using CertificatesHandle = Utilities::Pointer::CFUniquePointer<STACK_OF(X509)*, FreeCertificates>;
using BytesHandle = Utilities::Pointer::CFUniquePointer<unsigned char*, FreeBytes>;

}  // namespace

namespace CodeSign {
namespace {

[[noreturn]] void Fail(const std::string& what) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string message = what;
    if (code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof(reason));
        message += ": ";
        message += reason;
    }
    throw std::runtime_error(message);
}

std::vector<unsigned char> ReadAll(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        Fail("cannot read " + path);
    }
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(file), {});
}

BioHandle OpenPem(const std::string& path) {
    BioHandle input(BIO_new_file(path.c_str(), "r"));
    if (!input) {
        Fail("cannot read " + path);
    }
    return input;
}

// The bytes a signature covers: the file without the trailer of an earlier signature.
size_t ContentSize(const std::vector<unsigned char>& file) {
    const size_t footer_size = std::min(file.size(), Utilities::File::kSignatureFooterSize);
    const auto trailer = Utilities::File::ParseSignatureFooter(
        file.size(), file.data() + file.size() - footer_size, footer_size);
    return trailer ? static_cast<size_t>(trailer->content_size) : file.size();
}

std::vector<unsigned char> Sign(const unsigned char* content, size_t content_size,
                                const std::string& certificate_path, const std::string& key_path) {
    auto certificates = OpenPem(certificate_path);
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
        intermediate.release();
    }
    ERR_clear_error();  // the end of the PEM file
    auto keys = OpenPem(key_path);
    KeyHandle key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
    if (!key) {
        Fail("no private key in " + key_path);
    }
    if (X509_check_private_key(certificate.get(), key.get()) != 1) {
        Fail("the key does not belong to the certificate");
    }
    if (content_size > INT_MAX) {
        Fail("file too large to sign");
    }
    BioHandle data(BIO_new_mem_buf(content, static_cast<int>(content_size)));
    CmsHandle cms(CMS_sign(certificate.get(), key.get(), chain.get(), data.get(),
                           CMS_BINARY | CMS_DETACHED | CMS_NOSMIMECAP));
    if (!cms) {
        Fail("signing failed");
    }
    unsigned char* der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms.get(), &der);
    BytesHandle owned(der);
    if (length <= 0) {
        Fail("encoding the signature failed");
    }
    return std::vector<unsigned char>(der, der + length);
}

void WriteAll(int descriptor, const unsigned char* data, size_t length) {
    while (length > 0) {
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
              const std::string& key_path, const std::string& expected_team) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        Fail("not a regular file: " + path);
    }
    const auto file = ReadAll(path);
    const size_t content_size = ContentSize(file);
    const auto signature = Sign(file.data(), content_size, certificate_path, key_path);
    if (signature.size() > Utilities::File::kMaxSignatureSize) {
        Fail("signature too large");
    }
    const auto footer = Utilities::File::MakeSignatureFooter(signature.size());

    std::string temporary = path + ".sign-XXXXXX";
    const auto descriptor = Utilities::File::AdoptFileDescriptor(::mkstemp(temporary.data()));
    if (!descriptor) {
        Fail("cannot create a file beside " + path);
    }
    try {
        WriteAll(*descriptor, file.data(), content_size);
        WriteAll(*descriptor, signature.data(), signature.size());
        WriteAll(*descriptor, footer.data(), footer.size());
        if (::fchmod(*descriptor, status.st_mode & 07777) != 0 || ::fsync(*descriptor) != 0) {
            Fail("cannot finish " + temporary);
        }
        if (!expected_team.empty() &&
            Utilities::File::GetSignatureTeamId(temporary, false) != expected_team) {
            Fail("the certificate in " + certificate_path + " does not name the team " +
                 expected_team);
        }
        Utilities::File::MoveFile(temporary, path);
    } catch (...) {
        boost::system::error_code ignored;
        boost::filesystem::remove(temporary, ignored);
        throw;
    }
}

std::string SealItem(const std::string& item_path, const std::string& certificate_path,
                     const std::string& key_path, const Utilities::Releases::Release& release,
                     const std::string& expected_team) {
    const boost::filesystem::path item = boost::filesystem::path(item_path).lexically_normal();
    const std::string name = item.filename().string();
    const std::string parent = item.has_parent_path() ? item.parent_path().string() : ".";
    if (!Utilities::Seal::SealableName(name)) {
        Fail("not an item that can be sealed: " + item_path);
    }
    const auto folder = Utilities::File::AdoptFileDescriptor(
        ::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        Fail("not a folder: " + item_path);
    }
    std::string text;
    try {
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
        if (::fchmod(*descriptor, 0644) != 0) {
            Fail("cannot finish " + temporary);
        }
        SignFile(temporary, certificate_path, key_path, expected_team);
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
