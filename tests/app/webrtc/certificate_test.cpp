// The stand-in's check reads OpenSSL's RSA method table, kept among its deprecated interfaces.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "app/webrtc/certificate.h"

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/media_commands.h"

namespace zorvel {
namespace {

// Owns both objects through OpenSSL's own free functions. Either pointer stays null when its PEM
// block is absent or unreadable, so callers test them before use.
struct Parsed {
  std::unique_ptr<X509, decltype(&X509_free)> certificate{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

Parsed parse_pem(const std::string& pem) {
  Parsed parsed;
  // The BIO reads straight from the string without copying it, so pem must stay alive and
  // unchanged while it is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  parsed.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // Rewinding lets the key be found whether it stands before or after the certificate, since the
  // PEM readers skip blocks of other types.
  BIO_reset(bio.get());
  parsed.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return parsed;
}

std::string common_name(const X509_NAME* name) {
  // The zeroed buffer makes a name without a common name come back as an empty string.
  char text[64] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, text, sizeof text);
  return text;
}

TEST(DtlsCertificate, IsAFreshSelfSignedP256CertificateWithItsFingerprint) {
  auto first = make_dtls_certificate();
  auto second = make_dtls_certificate();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();

  for (const DtlsCertificate* made : {&*first, &*second}) {
    const Parsed parsed = parse_pem(made->pem);
    ASSERT_TRUE(parsed.certificate);
    ASSERT_TRUE(parsed.key);
    char group[32] = {};
    size_t length = 0;
    EXPECT_EQ(EVP_PKEY_get_base_id(parsed.key.get()), EVP_PKEY_EC);
    ASSERT_EQ(EVP_PKEY_get_group_name(parsed.key.get(), group, sizeof group, &length), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_check_private_key(parsed.certificate.get(), parsed.key.get()), 1);
    // The check above only compares the public halves of the two; this one verifies the signature,
    // which is what makes the certificate self-signed.
    EXPECT_EQ(X509_verify(parsed.certificate.get(), parsed.key.get()), 1);
    EXPECT_EQ(common_name(X509_get_subject_name(parsed.certificate.get())),
              common_name(X509_get_issuer_name(parsed.certificate.get())));
    // Valid now and for about a year.
    int days = 0, seconds = 0;
    ASSERT_EQ(
        ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(parsed.certificate.get())), 1);
    // The difference counts whole days from now, so a year that began a moment ago already reads
    // as 364.
    EXPECT_GE(days, 364);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(parsed.certificate.get())), 0);

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    ASSERT_EQ(X509_digest(parsed.certificate.get(), EVP_sha256(), digest, &size), 1);
    std::string expected = "sha-256 ";
    for (unsigned int i = 0; i < size; ++i) {
      // Room for a colon, two hex digits and the terminator. Bytes 0A and FF would give "sha-256
      // 0A:FF".
      char pair[4];
      std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
      expected += pair;
    }
    EXPECT_EQ(made->fingerprint, expected);
  }
  EXPECT_NE(first->pem, second->pem);
  EXPECT_NE(first->fingerprint, second->fingerprint);
  EXPECT_NE(common_name(X509_get_subject_name(parse_pem(first->pem).certificate.get())),
            common_name(X509_get_subject_name(parse_pem(second->pem).certificate.get())));
}

// The stand-in takes the place of GStreamer's default certificate in this process only; an RSA
// key that another caller makes meanwhile, or later, is a real one.
TEST(DtlsCertificate, StandInDefaultIsAnRsaKeyOfFullSizeThatSignsNothingValid) {
  ASSERT_TRUE(init_gstreamer());
  make_stand_in_default_certificate();
  make_stand_in_default_certificate();  // a second call finds it made

  GstElement* decoder = gst_element_factory_make("dtlsdec", nullptr);
  ASSERT_NE(decoder, nullptr);
  gchar* pem = nullptr;
  // No certificate was set on this decoder, so the property shows the default one. The string is a
  // copy that has to be released with g_free.
  g_object_get(decoder, "pem", &pem, nullptr);
  ASSERT_NE(pem, nullptr);
  const Parsed parsed = parse_pem(pem);
  g_free(pem);
  // A new element carries a floating reference; sinking it first makes the unref release the
  // element.
  gst_object_unref(gst_object_ref_sink(decoder));
  ASSERT_TRUE(parsed.certificate);
  EVP_PKEY* key = X509_get0_pubkey(parsed.certificate.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  // Verification gives 0 for a wrong signature and a negative value for an error, so anything but
  // 1 is accepted.
  EXPECT_NE(X509_verify(parsed.certificate.get(), key), 1);

  // OpenSSL's own method must be the default again, or keys generated later in the process would
  // not be real ones.
  EXPECT_EQ(RSA_get_default_method(), RSA_PKCS1_OpenSSL());
  std::unique_ptr<RSA, decltype(&RSA_free)> real(RSA_new(), RSA_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), BN_free);
  ASSERT_EQ(BN_set_word(exponent.get(), RSA_F4), 1);
  ASSERT_EQ(RSA_generate_key_ex(real.get(), 1024, exponent.get(), nullptr), 1);
  // This tests the primes and exponents against each other, which a key with made-up numbers would
  // not survive.
  EXPECT_EQ(RSA_check_key(real.get()), 1);
}

}  // namespace
}  // namespace zorvel
