#include "src/transport/tls/certificate.h"

#include <set>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "src/transport/tls/test_support.h"

namespace calvane::transport::tls {
namespace {

std::string derOf(const std::string& certificatePem) {
  BioPtr bio(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return cert ? CertificateDer(cert.get()) : std::string();
}

TEST(CertificateTest, GeneratedCertificateHasEveryFieldOfTheTemplate) {
  const std::time_t before = std::time(nullptr);
  Result<CertificatePem> pem = NewSelfSignedCertificate();
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(pem) << pem.error().Text();
  testing::ExpectGeneratedCertificate(derOf(pem->certificate), before, after);
}

TEST(CertificateTest, ValidityFollowsTheGivenCreationTime) {
  // Past 2049 the end is written as GeneralizedTime; both forms read back.
  const auto created = std::chrono::system_clock::from_time_t(1'700'000'000);
  Result<CertificatePem> pem = NewSelfSignedCertificate(created);
  ASSERT_TRUE(pem) << pem.error().Text();
  testing::ExpectGeneratedCertificate(derOf(pem->certificate), 1'700'000'000, 1'700'000'000);
}

TEST(CertificateTest, SerialsAreFreshAndUseTheirWidth) {
  std::set<std::string> serials;
  int widest = 0;
  for (int i = 0; i < 8; ++i) {
    Result<CertificatePem> pem = NewSelfSignedCertificate();
    ASSERT_TRUE(pem) << pem.error().Text();
    Result<KeyPair> pair = ReadKeyPair(*pem);
    ASSERT_TRUE(pair) << pair.error().Text();
    BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(pair->certificate.get()), nullptr));
    char* hex = BN_bn2hex(serial.get());
    serials.insert(hex);
    OPENSSL_free(hex);
    widest = std::max(widest, BN_num_bits(serial.get()));
  }
  EXPECT_EQ(serials.size(), 8u);
  // Eight draws all below 2^120 would happen once in 2^64 runs.
  EXPECT_GT(widest, 120);
}

TEST(CertificateTest, PemBlocksReadBackIntoAMatchingKeyPair) {
  Result<CertificatePem> pem = NewSelfSignedCertificate();
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_TRUE(pem->certificate.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem->certificate;
  EXPECT_TRUE(pem->certificate.ends_with("-----END CERTIFICATE-----\n"));
  // SEC 1, not PKCS #8 ("PRIVATE KEY").
  EXPECT_TRUE(pem->privateKey.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << pem->privateKey;
  EXPECT_TRUE(pem->privateKey.ends_with("-----END EC PRIVATE KEY-----\n"));

  Result<KeyPair> pair = ReadKeyPair(*pem);
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(CertificateDer(pair->certificate.get()), derOf(pem->certificate));
  EXPECT_EQ(EVP_PKEY_eq(pair->privateKey.get(), X509_get0_pubkey(pair->certificate.get())), 1);
}

TEST(CertificateTest, ReadKeyPairRefusesWhatIsNotAPair) {
  Result<CertificatePem> one = NewSelfSignedCertificate();
  Result<CertificatePem> other = NewSelfSignedCertificate();
  ASSERT_TRUE(one && other);
  struct Case {
    std::string name;
    CertificatePem pem;
    std::string error;
  } cases[] = {
      {"garbage certificate",
       {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", one->privateKey},
       "reading the certificate"},
      {"empty certificate", {"", one->privateKey}, "reading the certificate"},
      {"garbage key", {one->certificate, "not a key"}, "reading the private key"},
      {"key of another certificate",
       {one->certificate, other->privateKey},
       "the private key does not match the certificate"},
  };
  for (const Case& c : cases) {
    Result<KeyPair> pair = ReadKeyPair(c.pem);
    ASSERT_FALSE(pair) << c.name;
    EXPECT_TRUE(pair.error().Text().starts_with(c.error)) << c.name << ": " << pair.error().Text();
  }
}

TEST(CertificateTest, PemFromDer) {
  Result<CertificatePem> pem = NewSelfSignedCertificate();
  ASSERT_TRUE(pem);
  std::string der = derOf(pem->certificate);
  Result<std::string> back = CertificatePemFromDer(der);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, pem->certificate);
  EXPECT_FALSE(CertificatePemFromDer(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(CertificatePemFromDer(der + "x"));
  EXPECT_FALSE(CertificatePemFromDer(""));
}

}  // namespace
}  // namespace calvane::transport::tls
