// Throwaway certificates made at test time, so none can expire: a CA and
// server certificates it signs, as PEM files in a temporary folder.
#ifndef FILECOURIER_TESTS_CERTIFICATES_H_
#define FILECOURIER_TESTS_CERTIFICATES_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "tests/temp_folder.h"

namespace filecourier::fixture {

enum class KeyType { kECDSA, kRSA };  // P-256 or RSA 2048

struct CertFiles {
  std::string cert;  // PEM certificate
  std::string key;   // PEM private key, unencrypted
};

// A certificate authority whose files live until it is destroyed.
class TestCA {
 public:
  // Makes a folder with the CA's key and self-signed certificate.
  static Result<TestCA> Create();

  // The CA certificate: point SSL_CERT_FILE here to trust what it signs.
  const std::string& ca_file() const { return ca_.cert; }
  const std::string& dir() const { return folder_.path(); }
  // Signs a server certificate valid now for `names` (DNS names and IP
  // literals, all in subjectAltName); writes <stem>.crt and <stem>.key.
  Result<CertFiles> Issue(const std::string& stem, const std::vector<std::string>& names,
                          KeyType type = KeyType::kECDSA) const;

 private:
  TestCA(TempFolder folder, CertFiles ca) : folder_(std::move(folder)), ca_(std::move(ca)) {}
  TempFolder folder_;
  CertFiles ca_;
};

}  // namespace filecourier::fixture

#endif  // FILECOURIER_TESTS_CERTIFICATES_H_
