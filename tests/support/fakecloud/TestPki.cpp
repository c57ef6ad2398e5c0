#include "fakecloud/TestPki.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "support/TempDir.h"

namespace fakecloud {
namespace {

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "key");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    Check(ext != nullptr, "extension");
    Check(X509_add_ext(cert, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
}

X509* NewCert(const char* commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    X509* cert = X509_new();
    Check(cert != nullptr, "certificate");
    X509_set_version(cert, 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quillmere Tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    if (ca) {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert, signer, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(cert, signer, NID_ext_key_usage, "serverAuth");
        AddExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        AddExtension(cert, signer, NID_authority_key_identifier, "keyid:always");
    }
    Check(X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
    return cert;
}

void WritePem(const std::string& path, X509* cert) {
    FILE* f = fopen(path.c_str(), "wb");
    Check(f != nullptr, "PEM file");
    const bool ok = PEM_write_X509(f, cert) == 1;
    Check(fclose(f) == 0 && ok, "PEM write");
}

struct PkiHolder {
    testsupport::TempDir dir;
    TestPki pki;
    EVP_PKEY* caKey = nullptr;
    EVP_PKEY* untrustedCaKey = nullptr;

    PkiHolder() {
        caKey = NewKey();
        pki.caCert = NewCert("Quillmere Test CA", caKey, nullptr, nullptr, true);
        pki.serverKey = NewKey();
        pki.serverCert = NewCert("localhost", pki.serverKey, pki.caCert, caKey, false);
        untrustedCaKey = NewKey();
        pki.untrustedCaCert = NewCert("Untrusted Test CA", untrustedCaKey, nullptr, nullptr, true);
        pki.untrustedServerKey = NewKey();
        pki.untrustedServerCert =
            NewCert("localhost", pki.untrustedServerKey, pki.untrustedCaCert, untrustedCaKey, false);
        pki.caFile = dir / "test-ca.pem";
        pki.untrustedCaFile = dir / "untrusted-ca.pem";
        WritePem(pki.caFile, pki.caCert);
        WritePem(pki.untrustedCaFile, pki.untrustedCaCert);
    }
    ~PkiHolder() {
        X509_free(pki.caCert);
        X509_free(pki.serverCert);
        X509_free(pki.untrustedCaCert);
        X509_free(pki.untrustedServerCert);
        EVP_PKEY_free(pki.serverKey);
        EVP_PKEY_free(pki.untrustedServerKey);
        EVP_PKEY_free(caKey);
        EVP_PKEY_free(untrustedCaKey);
    }
};

}  // namespace

const TestPki& GetTestPki() {
    static PkiHolder holder;
    return holder.pki;
}

}  // namespace fakecloud
