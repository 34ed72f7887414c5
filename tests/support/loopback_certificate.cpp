/*
 * Makes a new elliptic-curve key and a self-signed X.509 certificate with OpenSSL and keeps both
 * as PEM files for as long as the object lives. The constructor does all the work in a fixed
 * order: scratch folder, key, certificate fields, extensions, signature, files. The destructor
 * removes the folder, so the paths handed out are valid only during the object's lifetime. A step
 * that fails its check ends in a std::runtime_error naming that step.
 */
#include "loopback_certificate.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "temp_home.h"

namespace quorbal::Testing {
namespace {

template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, std::integral_constant<decltype(Free), Free>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("loopback certificate: ") + what + " failed");
}

// The certificate stands as both issuer and subject in the context because it signs itself.
// X509_add_ext stores a copy, so the extension made here is still freed by its owner.
void addExtension(X509* certificate, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    check(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

// The stream takes over the descriptor, so fclose closes both; only when fdopen fails is the
// descriptor closed by hand. The write result is checked after closing so that a throw leaves
// nothing open.
void writePem(const std::string& path, mode_t mode, int (*write)(FILE*, void*), void* object) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    check(descriptor >= 0, "creating a PEM file");
    FILE* file = fdopen(descriptor, "w");
    if (file == nullptr) close(descriptor);
    check(file != nullptr, "opening a PEM file");
    const int written = write(file, object);
    std::fclose(file);
    check(written == 1, "writing a PEM file");
}

}  // namespace

LoopbackCertificate::LoopbackCertificate(const std::string& subjectAltName) : folder_(makeScratchFolder("sightra-tls-")) {
    certificateFile_ = folder_ + "/loopback.crt";
    keyFile_ = folder_ + "/loopback.key";

    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("prime256v1"));
    check(key != nullptr, "key generation");

    Owned<X509, X509_free> certificate(X509_new());
    check(certificate != nullptr, "certificate allocation");
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 7L * 24 * 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("sightra test peer"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    addExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(certificate.get(), NID_subject_alt_name, subjectAltName.c_str());
    // Signing comes last because the signature covers every field and extension set above.
    // X509_sign returns the signature's length, hence the test for more than 0.
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0, "signing");

    writePem(keyFile_, 0600, [](FILE* file, void* object) {
        return PEM_write_PrivateKey(file, static_cast<EVP_PKEY*>(object), nullptr, nullptr, 0, nullptr, nullptr);
    }, key.get());
    writePem(certificateFile_, 0644, [](FILE* file, void* object) {
        return PEM_write_X509(file, static_cast<X509*>(object));
    }, certificate.get());
}

LoopbackCertificate::~LoopbackCertificate() {
    removeTree(folder_);
}

}  // namespace quorbal::Testing
