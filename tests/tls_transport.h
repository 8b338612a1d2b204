// TLS for the loopback ingest server (ingest_server.h) through OpenSSL, with
// a self-signed certificate made at run time. Link OpenSSL::SSL to use it.
#ifndef SORIX_TESTS_TLS_TRANSPORT_H_
#define SORIX_TESTS_TLS_TRANSPORT_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "tests/ingest_server.h"

namespace sorix::testing {

// Presents a fresh self-signed certificate for 127.0.0.1 that is its own
// CA. Thread-safe once made: every connection gets its own SSL object.
class TlsTransport : public Transport {
 public:
  // Writes the certificate (PEM) to `caPath` for clients to trust. Gives
  // nullptr when OpenSSL fails.
  static std::shared_ptr<TlsTransport> Make(const std::string& caPath) {
    auto t = std::shared_ptr<TlsTransport>(new TlsTransport());
    // On failure the last reference to `t` goes away here, and the destructor frees whatever Init
    // had already created.
    return t->Init(caPath) ? t : nullptr;
  }
  ~TlsTransport() override {
    // These free functions accept null, so a half-initialised object can be destroyed too.
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }

  // Runs the server side of the handshake on the calling thread and returns once it succeeds or
  // fails. SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, so closing `fd`
  // stays with the caller, whether or not a stream is returned.
  std::unique_ptr<Stream> Accept(loopback::Socket fd) override {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return nullptr;
    if (SSL_set_fd(ssl, static_cast<int>(fd)) != 1 || SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return nullptr;
    }
    return std::make_unique<TlsStream>(ssl);
  }

 private:
  // Owns one SSL object and frees it when destroyed. The SSL holds its own reference to the
  // context.
  class TlsStream : public Stream {
   public:
    explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
    ~TlsStream() override { SSL_free(ssl_); }
    std::size_t Read(char* buf, std::size_t n) override {
      const int r = SSL_read(ssl_, buf, static_cast<int>(n));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    bool Write(std::string_view data) override {
      while (!data.empty()) {
        const int r =
            SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(r));
      }
      return true;
    }

   private:
    SSL* ssl_;
  };

  TlsTransport() = default;

  bool Init(const std::string& caPath) {
    key_ = EVP_EC_gen("P-256");
    cert_ = X509_new();
    if (key_ == nullptr || cert_ == nullptr) return false;
    // X.509 versions count from zero, so 2 means v3, which extensions require.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    // Valid from one hour ago, which tolerates small clock differences, until 86400 seconds (one
    // day) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert_), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert_), 86400);
    X509_set_pubkey(cert_, key_);
    X509_NAME* name = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(
        name, "CN", MBSTRING_ASC,
        reinterpret_cast<const unsigned char*>("sorix test collector"), -1, -1,
        0);
    // Issuer equals subject, which together with signing by its own key makes the certificate
    // self-signed.
    X509_set_issuer_name(cert_, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is passed as both issuer and subject, so the key identifiers below are
    // computed from it. Its public key must already be set.
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    // Order matters: the authority key identifier is copied from the subject key identifier, which
    // must be in the certificate by then.
    const std::pair<int, const char*> exts[] = {
        {NID_basic_constraints, "critical,CA:TRUE"},
        {NID_key_usage, "critical,keyCertSign,digitalSignature"},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
        {NID_subject_alt_name, "IP:127.0.0.1"},
    };
    for (const auto& [nid, value] : exts) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      if (ext == nullptr) return false;
      // X509_add_ext stores a copy, appended because of the -1, so the original is freed right
      // after.
      X509_add_ext(cert_, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert_, key_, EVP_sha256()) <= 0) return false;

    FILE* f = std::fopen(caPath.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = PEM_write_X509(f, cert_) == 1;
    // fclose runs even after a failed write, and its result counts because buffered data may only
    // reach the disk there.
    if (std::fclose(f) != 0 || !written) return false;

    ctx_ = SSL_CTX_new(TLS_server_method());
    return ctx_ != nullptr && SSL_CTX_use_certificate(ctx_, cert_) == 1 &&
           SSL_CTX_use_PrivateKey(ctx_, key_) == 1;
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
};

}  // namespace sorix::testing

#endif  // SORIX_TESTS_TLS_TRANSPORT_H_
