// The program's OpenSSL, loaded by its first call instead of at start. The dynamic loader would
// otherwise relocate libcrypto (bound at once, thousands of symbols, hundreds of pages written)
// for every command, --help included, and that alone took longer than the rest of the start.
//
// The program defines each OpenSSL function it calls as a forwarder to the library, opened with
// the first call and kept for the rest of the process. The forwarders stay inside the program:
// the modules and the libraries they load bind to OpenSSL itself, and all of them, the program
// included, share the one copy the system's loader keeps for libssl.so.3. A function added to
// the program's calls fails its link until it has a forwarder here. Only the program is built
// this way; tests and tools link OpenSSL as usual.
#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>

#include "platform/crypto.h"

namespace {

constexpr const char* kLibrary = "libssl.so.3";

// A program without its TLS library cannot go on, and a forwarder has no error to return: the
// same end as a library missing at start, with the loader's reason.
[[noreturn]] void cannot_load(const char* what) {
  const char* reason = ::dlerror();
  ::fprintf(stderr, "zorvel: could not load %s: %s\n", what, reason != nullptr ? reason : kLibrary);
  ::_Exit(127);
}

void* library() {
  // libssl's dependencies come with it, libcrypto among them: one handle finds both.
  static void* const handle = [] {
    void* opened = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (opened == nullptr) cannot_load(kLibrary);
    return opened;
  }();
  return handle;
}

template <typename Function>
Function resolve(const char* name) {
  void* found = ::dlsym(library(), name);
  if (found == nullptr) cannot_load(name);
  return reinterpret_cast<Function>(found);
}

}  // namespace

// Looked up once per function; the signature is the header's, so a forwarder that does not
// match its declaration does not compile.
#define ZORVEL_FORWARD(result, name, parameters, arguments)                 \
  extern "C" __attribute__((visibility("hidden"))) result name parameters { \
    static const auto function = resolve<decltype(&::name)>(#name);         \
    return function arguments;                                              \
  }

// Every function the program takes from the library: its result, name, parameters and the
// arguments passed on.
#define ZORVEL_OPENSSL_FUNCTIONS(X)                                                              \
  X(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))             \
  X(size_t, BIO_ctrl_pending, (BIO * b), (b))                                                    \
  X(int, BIO_free, (BIO * a), (a))                                                               \
  X(int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO * *bio2, size_t writebuf2),       \
    (bio1, writebuf1, bio2, writebuf2))                                                          \
  X(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))                             \
  X(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))                      \
  X(void, CRYPTO_free, (void* ptr, const char* file, int line), (ptr, file, line))               \
  X(void, ERR_clear_error, (void), ())                                                           \
  X(unsigned long, ERR_get_error, (void), ())                                                    \
  X(const char*, ERR_lib_error_string, (unsigned long e), (e))                                   \
  X(const char*, ERR_reason_error_string, (unsigned long e), (e))                                \
  X(int, EVP_Digest,                                                                             \
    (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,  \
     ENGINE* impl),                                                                              \
    (data, count, md, size, type, impl))                                                         \
  X(int, EVP_EncodeBlock, (unsigned char* t, const unsigned char* f, int n), (t, f, n))          \
  X(const EVP_MD*, EVP_sha1, (void), ())                                                         \
  X(const EVP_MD*, EVP_sha256, (void), ())                                                       \
  X(unsigned char*, HMAC,                                                                        \
    (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data,              \
     size_t data_len, unsigned char* md, unsigned int* md_len),                                  \
    (evp_md, key, key_len, data, data_len, md, md_len))                                          \
  X(int, RAND_bytes, (unsigned char* buf, int num), (buf, num))                                  \
  X(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg)) \
  X(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))                                                  \
  X(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))                       \
  X(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ssl, int idx), (ssl, idx))                       \
  X(SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx))                     \
  X(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))                                     \
  X(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))            \
  X(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx))                               \
  X(int, SSL_CTX_set_ex_data, (SSL_CTX * ssl, int idx, void* data), (ssl, idx, data))            \
  X(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))                      \
  X(void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),                 \
    (ctx, mode, callback))                                                                       \
  X(int, SSL_accept, (SSL * ssl), (ssl))                                                         \
  X(int, SSL_connect, (SSL * ssl), (ssl))                                                        \
  X(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))         \
  X(void, SSL_free, (SSL * ssl), (ssl))                                                          \
  X(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))                             \
  X(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))                               \
  X(int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), ())                                         \
  X(int, SSL_get_shutdown, (const SSL* ssl), (ssl))                                              \
  X(int, SSL_get_verify_mode, (const SSL* s), (s))                                               \
  X(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))                                                       \
  X(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))                             \
  X(void, SSL_set_bio, (SSL * s, BIO * rbio, BIO * wbio), (s, rbio, wbio))                       \
  X(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))                    \
  X(void, SSL_set_verify, (SSL * s, int mode, SSL_verify_cb callback), (s, mode, callback))      \
  X(int, SSL_shutdown, (SSL * s), (s))                                                           \
  X(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))                      \
  X(const SSL_METHOD*, TLS_client_method, (void), ())                                            \
  X(const SSL_METHOD*, TLS_method, (void), ())                                                   \
  X(const SSL_METHOD*, TLS_server_method, (void), ())                                            \
  X(X509*, X509_STORE_CTX_get_current_cert, (const X509_STORE_CTX* ctx), (ctx))                  \
  X(int, X509_STORE_CTX_get_error_depth, (const X509_STORE_CTX* ctx), (ctx))                     \
  X(void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int idx), (ctx, idx))         \
  X(int, X509_check_host,                                                                        \
    (X509 * x, const char* chk, size_t chklen, unsigned int flags, char** peername),             \
    (x, chk, chklen, flags, peername))                                                           \
  X(int, X509_check_ip_asc, (X509 * x, const char* ipasc, unsigned int flags), (x, ipasc, flags))

ZORVEL_OPENSSL_FUNCTIONS(ZORVEL_FORWARD)

#define ZORVEL_NAME(result, name, parameters, arguments) #name,

namespace zorvel {

// Opens the library and finds every function of the list at once.
void load_crypto_library() {
  static constexpr const char* kNames[] = {ZORVEL_OPENSSL_FUNCTIONS(ZORVEL_NAME)};
  for (const char* name : kNames) (void)resolve<void*>(name);
}

}  // namespace zorvel
