#pragma once

#include <string>

namespace quorbal::Testing {

// A fresh self-signed certificate (for 127.0.0.1 and localhost unless told otherwise; the address is
// also given as a DNS name, since some clients compare the host text with DNS entries only; the
// common name names no host) with its private key, written as PEM
// files into a private scratch folder that is removed with the object. A client trusts it by
// taking the certificate file as its CA file (for OpenSSL's default paths: SSL_CERT_FILE).
class LoopbackCertificate {
public:
    // `subjectAltName` in OpenSSL's notation; the default names this machine's loopback.
    explicit LoopbackCertificate(const std::string& subjectAltName = "IP:127.0.0.1,DNS:127.0.0.1,DNS:localhost");
    ~LoopbackCertificate();
    LoopbackCertificate(const LoopbackCertificate&) = delete;
    LoopbackCertificate& operator=(const LoopbackCertificate&) = delete;

    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& keyFile() const { return keyFile_; }

private:
    std::string folder_;
    std::string certificateFile_;
    std::string keyFile_;
};

}  // namespace quorbal::Testing
