// The stand-in default certificate goes through OpenSSL's RSA method table, which OpenSSL 3
// keeps only among its deprecated interfaces.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "app/webrtc/certificate.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "app/gst/callbacks.h"
#include "platform/crypto.h"
#include "platform/random.h"

namespace zorvel {
namespace {

// The object data key under which use_dtls_certificate leaves the fingerprint for put_fingerprint
// to find.
constexpr const char* kFingerprintKey = "zorvel-dtls-fingerprint";
// 31,536,000 seconds, which fits a 32-bit long too.
constexpr long kValidSeconds = 365L * 24 * 60 * 60;

template <class T, void (*Free)(T*)>
struct OpenSslFree {
  void operator()(T* object) const { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using Name = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME, X509_NAME_free>>;
using Bio = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;

Error openssl_failure(std::string_view step) {
  return Error(fmt::format("OpenSSL could not {}", step)).context("making the DTLS certificate");
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The bytes still belong to the BIO, so they are copied out before it is freed.
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Hashes the DER form, which is what a peer hashes when it checks the certificate it was shown.
// Given a null `der`, i2d_X509 allocates the buffer, which is then ours to free. Digest bytes 10
// and 255 come out as "0A:FF". An encoding failure gives an empty text, which
// make_dtls_certificate turns into an error.
std::string fingerprint_of(X509* certificate) {
  unsigned char* der = nullptr;
  const int size = i2d_X509(certificate, &der);
  if (size <= 0) return {};
  const Sha256Digest digest =
      sha256(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(size)));
  OPENSSL_free(der);
  std::string text = "sha-256 ";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) text += ':';
    text += fmt::format("{:02X}", digest[i]);
  }
  return text;
}

void on_deep_element_added(GstBin* /*bin*/, GstBin* /*parent*/, GstElement* element,
                           gpointer data) {
  // The signal fires for elements at any depth inside webrtcbin, so the factory name picks out the
  // decoders, whatever their instances are called.
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || std::string_view(GST_OBJECT_NAME(factory)) != "dtlsdec") return;
  g_object_set(element, "pem", gst::Box<std::string>::get(data).c_str(), nullptr);
}

// GstSDPMessage and GstSDPMedia keep their attributes in a GArray of GstSDPAttribute.
void replace_fingerprints(GArray* attributes, const char* fingerprint) {
  for (guint i = 0; i < attributes->len; ++i) {
    auto& attribute = g_array_index(attributes, GstSDPAttribute, i);
    if (g_strcmp0(attribute.key, "fingerprint") != 0) continue;
    // Frees the old key and value, then fills the same slot again, so the number and order of
    // attributes stay as they were.
    gst_sdp_attribute_clear(&attribute);
    gst_sdp_attribute_set(&attribute, "fingerprint", fingerprint);
  }
}

// Set on the one thread that makes the stand-in, while it makes it.
thread_local bool making_stand_in = false;

// Called by OpenSSL in place of its key generation. On the marked thread it sets only the modulus
// and the two exponents: with `bits` at 2048 the modulus has exactly 2048 bits and is odd, as a
// product of two primes would be, and the secret exponent is below it.
int stand_in_keygen(RSA* rsa, int bits, BIGNUM* exponent, BN_GENCB* callback) {
  if (!making_stand_in) {
    // Another thread's key, asked for while the stand-in was the default: a real one.
    RSA_set_method(rsa, RSA_PKCS1_OpenSSL());
    return RSA_generate_key_ex(rsa, bits, exponent, callback);
  }
  BIGNUM* modulus = BN_new();
  BIGNUM* secret = BN_new();
  BIGNUM* public_exponent = BN_dup(exponent);
  if (modulus == nullptr || secret == nullptr || public_exponent == nullptr ||
      BN_rand(modulus, bits, BN_RAND_TOP_TWO, BN_RAND_BOTTOM_ODD) != 1 ||
      BN_rand_range(secret, modulus) != 1 ||
      RSA_set0_key(rsa, modulus, public_exponent, secret) != 1) {
    // RSA_set0_key takes the numbers over only when it succeeds, so on any failure they are still
    // ours. BN_free accepts null.
    BN_free(modulus);
    BN_free(secret);
    BN_free(public_exponent);
    return 0;
  }
  RSA_set_method(rsa, RSA_PKCS1_OpenSSL());
  return 1;
}

// The method stays for the life of the process: a key that another thread made while it was
// the default may still point at it.
const RSA_METHOD* stand_in_method() {
  static RSA_METHOD* const method = [] {
    RSA_METHOD* made = RSA_meth_dup(RSA_PKCS1_OpenSSL());
    // If the copy fails, null is kept for good, and make_stand_in_default_certificate then changes
    // nothing.
    if (made != nullptr) RSA_meth_set_keygen(made, stand_in_keygen);
    return made;
  }();
  return method;
}

}  // namespace

Result<DtlsCertificate> make_dtls_certificate() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return fail(openssl_failure("make a P-256 key"));
  Certificate certificate(X509_new());
  Name name(X509_NAME_new());
  if (!certificate || !name) return fail(openssl_failure("allocate the certificate"));

  const std::string common_name = fmt::format("{:016x}", random_u64());
  // A positive serial of 63 random bits.
  const uint64_t serial = random_u64() >> 1;
  // The chain stops at the first step that fails. Subject and issuer get the same name, as a
  // self-signed certificate needs; both calls copy it, so `name` still frees its own.
  const bool built =
      X509_set_version(certificate.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate.get()), serial) == 1 &&
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                                 -1, 0) == 1 &&
      X509_set_subject_name(certificate.get(), name.get()) == 1 &&
      X509_set_issuer_name(certificate.get(), name.get()) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValidSeconds) != nullptr &&
      X509_set_pubkey(certificate.get(), key.get()) == 1;
  if (!built) return fail(openssl_failure("fill in the certificate"));
  // Comes last, since the signature covers the fields set above. X509_sign returns the signature's
  // size, so any positive number is success.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
    return fail(openssl_failure("sign the certificate"));
  }

  Bio bio(BIO_new(BIO_s_mem()));
  // Both go into one BIO, the certificate first. The null cipher writes the key unencrypted, so
  // that it can be read without a passphrase.
  if (!bio || PEM_write_bio_X509(bio.get(), certificate.get()) != 1 ||
      PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(openssl_failure("write the certificate as PEM"));
  }
  DtlsCertificate made{bio_text(bio.get()), fingerprint_of(certificate.get())};
  if (made.pem.empty() || made.fingerprint.empty()) {
    return fail(openssl_failure("write the certificate out"));
  }
  return made;
}

void use_dtls_certificate(GstElement* webrtcbin, const DtlsCertificate& certificate) {
  // The element owns this copy and frees it when it is finalized or given another.
  g_object_set_data_full(G_OBJECT(webrtcbin), kFingerprintKey,
                         g_strdup(certificate.fingerprint.c_str()), g_free);
  g_signal_connect_data(webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added),
                        gst::Box<std::string>::make(certificate.pem),
                        &gst::Box<std::string>::release_closure, GConnectFlags{});
}

void put_fingerprint(GstElement* webrtcbin, GstSDPMessage* description) {
  const auto* fingerprint =
      static_cast<const char*>(g_object_get_data(G_OBJECT(webrtcbin), kFingerprintKey));
  if (fingerprint == nullptr || description == nullptr) return;
  // A fingerprint may stand at session level or in a media section, so both places are gone
  // through.
  replace_fingerprints(description->attributes, fingerprint);
  for (guint index = 0; index < gst_sdp_message_medias_len(description); ++index) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(description, index));
    replace_fingerprints(media->attributes, fingerprint);
  }
}

void make_stand_in_default_certificate() {
  static std::once_flag made;
  // Callers that arrive meanwhile wait for the first one to finish; later ones return at once.
  std::call_once(made, [] {
    const RSA_METHOD* stand_in = stand_in_method();
    if (stand_in == nullptr) return;
    // The default method holds for the whole process but the flag for this thread alone, which is
    // how stand_in_keygen tells other threads' keys apart. Both are put back even when no decoder
    // could be made.
    const RSA_METHOD* previous = RSA_get_default_method();
    RSA_set_default_method(stand_in);
    making_stand_in = true;
    // The first decoder of the process makes the default certificate in its constructor.
    if (GstElement* element = gst_element_factory_make("dtlsdec", nullptr)) {
      gst_object_unref(gst_object_ref_sink(element));
    }
    making_stand_in = false;
    RSA_set_default_method(previous);
  });
}

}  // namespace zorvel
