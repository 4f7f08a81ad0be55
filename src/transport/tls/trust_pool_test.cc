/*
 * Tests ParseCertificates on text that mixes three fresh self-signed certificates with blocks it
 * must skip, and on texts that hold no certificate at all. Results are compared by their DER
 * bytes.
 */
#include "src/transport/tls/trust_pool.h"

#include <gtest/gtest.h>

#include "src/transport/tls/certificate.h"

namespace calvane::transport::tls {
namespace {

std::vector<std::string> ders(const std::vector<X509Ptr>& certs) {
  std::vector<std::string> out;
  for (const X509Ptr& c : certs) out.push_back(CertificateDer(c.get()));
  return out;
}

// The DER of a text holding exactly one certificate, or empty otherwise; used to build expected
// values.
std::string derOf(const std::string& pem) {
  std::vector<X509Ptr> one = ParseCertificates(pem);
  return one.size() == 1 ? CertificateDer(one[0].get()) : std::string();
}

class TrustPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (CertificatePem* pem : {&a_, &b_, &c_}) {
      Result<CertificatePem> made = NewSelfSignedCertificate();
      ASSERT_TRUE(made) << made.error().Text();
      *pem = *made;
    }
  }
  CertificatePem a_, b_, c_;
};

TEST_F(TrustPoolTest, EveryCertificateOfTheTextInOrder) {
  // Everything after the BEGIN line, reused below as the body of a block that carries a header.
  std::string body = a_.certificate.substr(a_.certificate.find('\n') + 1);
  std::string text = "the host's certificates:\n" + a_.certificate + "\r\n\n" + b_.certificate +
                     // Another type of block, a block with headers, a broken block, one
                     // whose bytes are no certificate, and a block that never ends.
                     a_.privateKey + "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + body +
                     "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" +
                     "-----BEGIN CERTIFICATE-----\nZm9vYmFy\n-----END CERTIFICATE-----\n" + c_.certificate +
                     "-----BEGIN CERTIFICATE-----\nMIIB";
  // Only a, b and c survive, in the order they appear; no skipped block drops a later certificate
  // or adds one.
  EXPECT_EQ(ders(ParseCertificates(text)),
            (std::vector<std::string>{derOf(a_.certificate), derOf(b_.certificate), derOf(c_.certificate)}));
}

TEST_F(TrustPoolTest, NothingParsable) {
  // An empty text, stray text, a lone BEGIN line, a private key and half a certificate all yield
  // nothing.
  for (std::string text : {std::string(""), std::string("garbage"), std::string("-----BEGIN CERTIFICATE-----\n"),
                           a_.privateKey, a_.certificate.substr(0, a_.certificate.size() / 2)}) {
    EXPECT_TRUE(ParseCertificates(text).empty()) << text;
  }
}

}  // namespace
}  // namespace calvane::transport::tls
