// Certificates for the loopback HTTPS fakes, made with the OpenSSL API once
// per test program: a test CA, a server certificate it signs (names
// "localhost" and 127.0.0.1), and a second CA that nothing trusts.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>

namespace fakecloud {

struct TestPki {
    X509* caCert = nullptr;
    X509* serverCert = nullptr;
    EVP_PKEY* serverKey = nullptr;
    X509* untrustedCaCert = nullptr;
    X509* untrustedServerCert = nullptr;  // signed by the untrusted CA
    EVP_PKEY* untrustedServerKey = nullptr;
    std::string caFile;            // PEM of the test CA
    std::string untrustedCaFile;   // PEM of the CA nothing trusts
};

// Made on first use, kept until the program ends.
const TestPki& GetTestPki();

}  // namespace fakecloud
