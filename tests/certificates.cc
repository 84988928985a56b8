/*
 * Makes short-lived X.509 certificates with OpenSSL and stores them as PEM files in a temporary
 * folder. Create builds a self-signed CA there, and Issue reads that CA back from its files to
 * sign server certificates. Both go through NewKey, MakeCert and WritePair, and OpenSSL failures
 * come back as an Error with the library's own reason. OpenSSL objects and open files are mostly
 * held in unique_ptr aliases, so that early returns release them.
 */
#include "tests/certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "smtp/tls.h"

namespace filecourier::fixture {
namespace {

// Turns a C release function into a deleter type without state, so one template serves keys,
// certificates and files.
template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509_free>>;
using FilePtr = std::unique_ptr<FILE, Freer<fclose>>;

// Reports the oldest entry of OpenSSL's error queue, then empties the queue so that a later
// failure does not show a stale reason. With an empty queue the text stays "unknown error".
std::unexpected<Error> OpensslFailure(const std::string& what) {
  char buf[256] = "unknown error";
  if (const unsigned long e = ERR_get_error(); e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Fail(what + ": " + buf);
}

// Null when generation fails, which the callers check.
KeyPtr NewKey(KeyType type) {
  return KeyPtr(type == KeyType::kRSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
}

// Builds the extension from OpenSSL's configuration syntax. The context names issuer and subject
// because some values are computed from them: "hash" from the subject's public key, "keyid" from
// the issuer's key identifier.
Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return OpensslFailure("extension " + value);
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ours is freed whether or not it succeeded.
  X509_EXTENSION_free(ext);
  if (ok != 1) return OpensslFailure("add extension " + value);
  return {};
}

// Makes a certificate for `key` named `cn`, signed by `issuer_key` as
// `issuer` (itself when null), with `extensions` (nid, value).
Result<CertPtr> MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
                         const std::vector<std::pair<int, std::string>>& extensions) {
  CertPtr cert(X509_new());
  if (!cert) return OpensslFailure("X509_new");
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_set_version(cert.get(), X509_VERSION_3);
  // Starting an hour in the past keeps the certificate valid for a peer whose clock runs a little
  // behind; it ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  // For a self-signed certificate this reads the subject name just filled in, so the name must be
  // set first.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // Must come before the extensions, since the "hash" key identifier is derived from this key.
  X509_set_pubkey(cert.get(), key);
  for (const auto& [nid, value] : extensions) {
    if (auto s = AddExtension(cert.get(), signer, nid, value); !s) return FailureOf(s);
  }
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return OpensslFailure("sign " + cn);
  }
  return cert;
}

// Writes the certificate when `cert` is given, otherwise the key, without a passphrase. An
// existing file is overwritten, and FilePtr closes it on return.
Status WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FilePtr f(std::fopen(path.c_str(), "w"));
  if (!f) return Fail("open " + path + ": " + ErrnoText(errno));
  const int ok = cert != nullptr
                     ? PEM_write_X509(f.get(), cert)
                     : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return OpensslFailure("write " + path);
  return {};
}

Status WritePair(const CertFiles& files, X509* cert, EVP_PKEY* key) {
  if (auto s = WritePem(files.cert, cert, nullptr); !s) return s;
  return WritePem(files.key, nullptr, key);
}

}  // namespace

Result<TestCA> TestCA::Create() {
  auto folder = TempFolder::Create();
  if (!folder) return FailureOf(folder);
  KeyPtr key = NewKey(KeyType::kECDSA);
  if (!key) return OpensslFailure("CA key");
  // The null issuer and issuer key make this certificate sign itself. Its subject key identifier
  // is what "keyid" in Issue later refers to.
  auto cert = MakeCert(key.get(), "filecourier test CA", nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                        {NID_subject_key_identifier, "hash"}});
  if (!cert) return FailureOf(cert);
  CertFiles ca{.cert = folder->Join("ca.crt"), .key = folder->Join("ca.key")};
  if (auto s = WritePair(ca, cert->get(), key.get()); !s) return FailureOf(s);
  return TestCA(std::move(*folder), std::move(ca));
}

// The first name also becomes the common name, hence the refusal of an empty list. Using a stem
// again replaces the earlier pair of files.
Result<CertFiles> TestCA::Issue(const std::string& stem, const std::vector<std::string>& names,
                                KeyType type) const {
  if (names.empty()) return Fail("a certificate needs at least one name");
  FilePtr ca_cert_file(std::fopen(ca_.cert.c_str(), "r"));
  FilePtr ca_key_file(std::fopen(ca_.key.c_str(), "r"));
  if (!ca_cert_file || !ca_key_file) return Fail("open the CA files in " + dir());
  CertPtr ca_cert(PEM_read_X509(ca_cert_file.get(), nullptr, nullptr, nullptr));
  KeyPtr ca_key(PEM_read_PrivateKey(ca_key_file.get(), nullptr, nullptr, nullptr));
  if (!ca_cert || !ca_key) return OpensslFailure("read the CA files");

  std::string alt_names;
  for (const std::string& n : names) {
    alt_names +=
        (alt_names.empty() ? "" : ",") + std::string(smtp::IsIPLiteral(n) ? "IP:" : "DNS:") + n;
  }
  KeyPtr key = NewKey(type);
  if (!key) return OpensslFailure("server key");
  auto cert = MakeCert(key.get(), names.front(), ca_cert.get(), ca_key.get(),
                       {{NID_basic_constraints, "critical,CA:FALSE"},
                        {NID_ext_key_usage, "serverAuth"},
                        {NID_subject_key_identifier, "hash"},
                        {NID_authority_key_identifier, "keyid"},
                        {NID_subject_alt_name, alt_names}});
  if (!cert) return FailureOf(cert);
  CertFiles files{.cert = folder_.Join(stem + ".crt"), .key = folder_.Join(stem + ".key")};
  if (auto s = WritePair(files, cert->get(), key.get()); !s) return FailureOf(s);
  return files;
}

}  // namespace filecourier::fixture
