/* The run-time binding of OpenSSL: one process-wide table of entry points looked up by name in the
 * loaded TLS and crypto libraries, the version detection, the required-entry check, the version line,
 * and the call wrappers that answer a caller's default instead of calling an entry that is missing.
 * OpenSSL's headers are included for their types only: nothing here links against OpenSSL. */
#ifndef OPENSSL_API_H
#define OPENSSL_API_H

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif

#include "VDL_Types.h"

#include <openssl/aes.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdh.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <utility>

/* The first library that initialises itself (1.1.1a); below it the legacy initialisation runs. */
#define OPENSSL_VERSION_1_1_1A 0x1010101FU
/* The scale of the version texts of 1.1.1 and 1.0.2 builds without a version number. */
#define OPENSSL_VERSION_1_0_2A 0x1000201FU

/* The library an entry point is looked up in. */
#define OPENSSL_LIB_SSL 0
// The second column of the entry list below. Neither the enum nor the type expansion in this
// header uses it; it matters to the lookup, which gets it as iLib and picks the library to search
// by it. Each name has one library only, so an entry listed under the wrong one is looked for
// where it is not exported and stays null.
#define OPENSSL_LIB_CRYPTO 1

/* Context and session control commands the wrappers treat specially. */
#define OPENSSL_CTRL_OPTIONS 32

/* Types of the entry points that today's headers no longer declare. */
typedef int (*OPENSSL_FN_VOID_INT)(void);
// For OpenSSL_add_all_ciphers and OpenSSL_add_all_digests. From 1.1 on both are macros with
// parameters that expand to an OPENSSL_init_crypto call, so there is no function of that name to
// take a type from and the list has to state it.
typedef void (*OPENSSL_FN_VOID_VOID)(void);
// For the SSLv2 and SSLv3 method entries, which current headers leave out or declare only when the
// protocol is enabled. It has the same shape as the declared TLS and DTLS method functions: no
// argument, and a constant method table that belongs to the library, so the result is not freed.
typedef const SSL_METHOD* (*OPENSSL_FN_METHOD)(void);
// The function an application supplies so that a 1.0.x library can tell its threads apart. It has
// to give the same number for as long as a thread runs and different numbers for threads alive
// together, because the library compares these values to decide who holds a lock.
typedef unsigned long (*OPENSSL_ID_CALLBACK)(void);
// The function an application supplies to take and release the locks of a 1.0.x library. iMode has
// the CRYPTO_LOCK bit set to take lock iLock and clear to release it; szFile and iLine only tell
// where in the library the request was made. iLock counts from 0 and stays below the answer of
// CRYPTO_num_locks.
typedef void (*OPENSSL_LOCKING_CALLBACK)(int iMode, int iLock, const char* szFile, int iLine);
// The type of CRYPTO_set_id_callback itself, not of the callback. The library keeps the pointer it
// is given, so the function behind it has to stay loaded for as long as the library may call it.
typedef void (*OPENSSL_FN_SET_ID_CALLBACK)(OPENSSL_ID_CALLBACK);
// The type of CRYPTO_set_locking_callback itself. The library keeps this pointer as well, and
// whatever the callback reaches, such as an array of mutexes, has to live as long as the callback
// is installed.
typedef void (*OPENSSL_FN_SET_LOCKING_CALLBACK)(OPENSSL_LOCKING_CALLBACK);
/* CRYPTO_free with the file and line that 1.1 and later take (1.0.2 ignores them). */
typedef void (*OPENSSL_FN_CRYPTO_FREE)(void* p, const char* szFile, int iLine);

/* Every entry point in table order: name, library, required by CheckRequiredAPI. F takes the type
 * from today's declaration (a name that is a macro today gets the type of the function it stands for);
 * T gives the type itself. */
#define OPENSSL_ENTRY_LIST(F, T)                                                                                       \
    /* library and version */                                                                                          \
    T(SSL_library_init, OPENSSL_LIB_SSL, 1, OPENSSL_FN_VOID_INT)                                                       \
    F(SSLeay_version, OPENSSL_LIB_CRYPTO, 1)                                                                           \
    F(OpenSSL_version, OPENSSL_LIB_CRYPTO, 1)                                                                          \
    F(OpenSSL_version_num, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    T(OpenSSL_add_all_ciphers, OPENSSL_LIB_CRYPTO, 1, OPENSSL_FN_VOID_VOID)                                            \
    T(OpenSSL_add_all_digests, OPENSSL_LIB_CRYPTO, 1, OPENSSL_FN_VOID_VOID)                                            \
    /* protocol methods */                                                                                             \
    F(SSL_CTX_set_ssl_version, OPENSSL_LIB_SSL, 1)                                                                     \
    T(SSLv2_method, OPENSSL_LIB_SSL, 1, OPENSSL_FN_METHOD)                                                             \
    T(SSLv2_client_method, OPENSSL_LIB_SSL, 1, OPENSSL_FN_METHOD)                                                      \
    T(SSLv2_server_method, OPENSSL_LIB_SSL, 1, OPENSSL_FN_METHOD)                                                      \
    T(SSLv3_method, OPENSSL_LIB_SSL, 1, OPENSSL_FN_METHOD)                                                             \
    T(SSLv3_client_method, OPENSSL_LIB_SSL, 1, OPENSSL_FN_METHOD)                                                      \
    T(SSLv3_server_method, OPENSSL_LIB_SSL, 1, OPENSSL_FN_METHOD)                                                      \
    F(SSLv23_method, OPENSSL_LIB_SSL, 1)                                                                               \
    F(SSLv23_client_method, OPENSSL_LIB_SSL, 1)                                                                        \
    F(SSLv23_server_method, OPENSSL_LIB_SSL, 1)                                                                        \
    F(TLSv1_method, OPENSSL_LIB_SSL, 1)                                                                                \
    F(TLSv1_client_method, OPENSSL_LIB_SSL, 1)                                                                         \
    F(TLSv1_server_method, OPENSSL_LIB_SSL, 1)                                                                         \
    F(TLSv1_1_method, OPENSSL_LIB_SSL, 1)                                                                              \
    F(TLSv1_1_client_method, OPENSSL_LIB_SSL, 1)                                                                       \
    F(TLSv1_1_server_method, OPENSSL_LIB_SSL, 1)                                                                       \
    F(TLSv1_2_method, OPENSSL_LIB_SSL, 1)                                                                              \
    F(TLSv1_2_client_method, OPENSSL_LIB_SSL, 1)                                                                       \
    F(TLSv1_2_server_method, OPENSSL_LIB_SSL, 1)                                                                       \
    F(TLS_method, OPENSSL_LIB_SSL, 1)                                                                                  \
    F(TLS_client_method, OPENSSL_LIB_SSL, 1)                                                                           \
    F(TLS_server_method, OPENSSL_LIB_SSL, 1)                                                                           \
    F(DTLSv1_method, OPENSSL_LIB_SSL, 0)                                                                               \
    F(DTLSv1_client_method, OPENSSL_LIB_SSL, 0)                                                                        \
    F(DTLSv1_server_method, OPENSSL_LIB_SSL, 0)                                                                        \
    F(DTLSv1_2_method, OPENSSL_LIB_SSL, 0)                                                                             \
    F(DTLSv1_2_client_method, OPENSSL_LIB_SSL, 0)                                                                      \
    F(DTLSv1_2_server_method, OPENSSL_LIB_SSL, 0)                                                                      \
    F(DTLS_method, OPENSSL_LIB_SSL, 0)                                                                                 \
    F(DTLS_client_method, OPENSSL_LIB_SSL, 0)                                                                          \
    F(DTLS_server_method, OPENSSL_LIB_SSL, 0)                                                                          \
    /* verification and keys */                                                                                        \
    F(SSL_CTX_load_verify_locations, OPENSSL_LIB_SSL, 1)                                                               \
    F(SSL_CTX_set_verify, OPENSSL_LIB_SSL, 1)                                                                          \
    F(SSL_set_verify, OPENSSL_LIB_SSL, 1)                                                                              \
    F(SSL_set_verify_depth, OPENSSL_LIB_SSL, 1)                                                                        \
    F(SSL_CTX_set_default_verify_paths, OPENSSL_LIB_SSL, 1)                                                            \
    F(SSL_CTX_set_session_id_context, OPENSSL_LIB_SSL, 1)                                                              \
    F(SSL_CTX_use_PrivateKey_file, OPENSSL_LIB_SSL, 1)                                                                 \
    F(SSL_use_PrivateKey_file, OPENSSL_LIB_SSL, 1)                                                                     \
    F(SSL_CTX_use_certificate_file, OPENSSL_LIB_SSL, 1)                                                                \
    F(SSL_use_certificate_file, OPENSSL_LIB_SSL, 1)                                                                    \
    F(SSL_CTX_check_private_key, OPENSSL_LIB_SSL, 1)                                                                   \
    F(SSL_check_private_key, OPENSSL_LIB_SSL, 1)                                                                       \
    /* ALPN, cipher lists, DTLS cookies */                                                                             \
    F(SSL_CTX_set_alpn_protos, OPENSSL_LIB_SSL, 1)                                                                     \
    F(SSL_set_alpn_protos, OPENSSL_LIB_SSL, 1)                                                                         \
    F(SSL_CTX_set_alpn_select_cb, OPENSSL_LIB_SSL, 1)                                                                  \
    F(SSL_get0_alpn_selected, OPENSSL_LIB_SSL, 1)                                                                      \
    F(SSL_select_next_proto, OPENSSL_LIB_SSL, 1)                                                                       \
    F(SSL_CTX_set_cipher_list, OPENSSL_LIB_SSL, 1)                                                                     \
    F(SSL_set_cipher_list, OPENSSL_LIB_SSL, 1)                                                                         \
    F(SSL_CTX_set_cookie_generate_cb, OPENSSL_LIB_SSL, 1)                                                              \
    F(SSL_CTX_set_cookie_verify_cb, OPENSSL_LIB_SSL, 1)                                                                \
    F(SSL_get_rbio, OPENSSL_LIB_SSL, 1)                                                                                \
    F(SSL_get_wbio, OPENSSL_LIB_SSL, 1)                                                                                \
    F(SSL_CTX_set_timeout, OPENSSL_LIB_SSL, 1)                                                                         \
    /* contexts, sessions, I/O */                                                                                      \
    F(SSL_CTX_new, OPENSSL_LIB_SSL, 1)                                                                                 \
    F(SSL_new, OPENSSL_LIB_SSL, 1)                                                                                     \
    F(SSL_CTX_free, OPENSSL_LIB_SSL, 1)                                                                                \
    F(SSL_free, OPENSSL_LIB_SSL, 1)                                                                                    \
    F(SSL_CTX_ctrl, OPENSSL_LIB_SSL, 1)                                                                                \
    F(SSL_CTX_set_options, OPENSSL_LIB_SSL, 1)                                                                         \
    F(SSL_ctrl, OPENSSL_LIB_SSL, 1)                                                                                    \
    F(SSL_set_options, OPENSSL_LIB_SSL, 1)                                                                             \
    F(SSL_set_fd, OPENSSL_LIB_SSL, 1)                                                                                  \
    F(SSL_connect, OPENSSL_LIB_SSL, 1)                                                                                 \
    F(SSL_shutdown, OPENSSL_LIB_SSL, 1)                                                                                \
    F(SSL_write, OPENSSL_LIB_SSL, 1)                                                                                   \
    F(SSL_read, OPENSSL_LIB_SSL, 1)                                                                                    \
    F(SSL_accept, OPENSSL_LIB_SSL, 1)                                                                                  \
    F(SSL_get_error, OPENSSL_LIB_SSL, 1)                                                                               \
    F(SSL_pending, OPENSSL_LIB_SSL, 1)                                                                                 \
    F(DTLSv1_listen, OPENSSL_LIB_SSL, 0)                                                                               \
    /* BIO */                                                                                                          \
    F(BIO_new, OPENSSL_LIB_CRYPTO, 1)                                                                                  \
    F(BIO_free, OPENSSL_LIB_CRYPTO, 1)                                                                                 \
    F(BIO_s_mem, OPENSSL_LIB_CRYPTO, 1)                                                                                \
    F(SSL_set_bio, OPENSSL_LIB_SSL, 1)                                                                                 \
    F(BIO_read, OPENSSL_LIB_CRYPTO, 1)                                                                                 \
    F(BIO_write, OPENSSL_LIB_CRYPTO, 1)                                                                                \
    F(BIO_ctrl, OPENSSL_LIB_CRYPTO, 1)                                                                                 \
    F(BIO_new_mem_buf, OPENSSL_LIB_CRYPTO, 1)                                                                          \
    F(BIO_new_dgram, OPENSSL_LIB_CRYPTO, 1)                                                                            \
    F(BIO_int_ctrl, OPENSSL_LIB_CRYPTO, 1)                                                                             \
    /* memory and legacy threading */                                                                                  \
    T(CRYPTO_free, OPENSSL_LIB_CRYPTO, 1, OPENSSL_FN_CRYPTO_FREE)                                                      \
    T(CRYPTO_num_locks, OPENSSL_LIB_CRYPTO, 1, OPENSSL_FN_VOID_INT)                                                    \
    T(CRYPTO_set_id_callback, OPENSSL_LIB_CRYPTO, 1, OPENSSL_FN_SET_ID_CALLBACK)                                       \
    T(CRYPTO_set_locking_callback, OPENSSL_LIB_CRYPTO, 1, OPENSSL_FN_SET_LOCKING_CALLBACK)                             \
    /* certificate store and X.509 */                                                                                  \
    F(SSL_CTX_get_cert_store, OPENSSL_LIB_SSL, 1)                                                                      \
    F(SSL_CTX_set_cert_store, OPENSSL_LIB_SSL, 1)                                                                      \
    F(X509_free, OPENSSL_LIB_CRYPTO, 1)                                                                                \
    F(X509_getm_notBefore, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(X509_getm_notAfter, OPENSSL_LIB_CRYPTO, 1)                                                                       \
    F(X509_STORE_CTX_get_current_cert, OPENSSL_LIB_CRYPTO, 1)                                                          \
    F(X509_STORE_new, OPENSSL_LIB_CRYPTO, 1)                                                                           \
    F(X509_STORE_CTX_cleanup, OPENSSL_LIB_CRYPTO, 1)                                                                   \
    F(X509_STORE_add_cert, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(X509_verify_cert, OPENSSL_LIB_CRYPTO, 1)                                                                         \
    F(X509_get_issuer_name, OPENSSL_LIB_CRYPTO, 1)                                                                     \
    F(X509_NAME_oneline, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(X509_get_subject_name, OPENSSL_LIB_CRYPTO, 1)                                                                    \
    /* digests and MACs */                                                                                             \
    F(EVP_sha1, OPENSSL_LIB_CRYPTO, 1)                                                                                 \
    F(EVP_sha256, OPENSSL_LIB_CRYPTO, 1)                                                                               \
    F(EVP_sha384, OPENSSL_LIB_CRYPTO, 1)                                                                               \
    F(HMAC, OPENSSL_LIB_CRYPTO, 1)                                                                                     \
    F(EVP_sm3, OPENSSL_LIB_CRYPTO, 0)                                                                                  \
    F(EVP_MD_CTX_new, OPENSSL_LIB_CRYPTO, 0)                                                                           \
    F(EVP_MD_CTX_reset, OPENSSL_LIB_CRYPTO, 0)                                                                         \
    F(EVP_DigestInit_ex, OPENSSL_LIB_CRYPTO, 0)                                                                        \
    F(EVP_DigestUpdate, OPENSSL_LIB_CRYPTO, 0)                                                                         \
    F(EVP_DigestFinal_ex, OPENSSL_LIB_CRYPTO, 0)                                                                       \
    F(EVP_MD_CTX_free, OPENSSL_LIB_CRYPTO, 0)                                                                          \
    F(SHA256, OPENSSL_LIB_CRYPTO, 1)                                                                                   \
    F(SHA256_Init, OPENSSL_LIB_CRYPTO, 1)                                                                              \
    F(SHA256_Update, OPENSSL_LIB_CRYPTO, 1)                                                                            \
    F(SHA256_Final, OPENSSL_LIB_CRYPTO, 1)                                                                             \
    F(SHA384, OPENSSL_LIB_CRYPTO, 1)                                                                                   \
    F(SHA512, OPENSSL_LIB_CRYPTO, 1)                                                                                   \
    F(MD5, OPENSSL_LIB_CRYPTO, 1)                                                                                      \
    F(PKCS5_PBKDF2_HMAC, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    /* big numbers and RSA */                                                                                          \
    F(BN_new, OPENSSL_LIB_CRYPTO, 1)                                                                                   \
    F(BN_free, OPENSSL_LIB_CRYPTO, 1)                                                                                  \
    F(BN_set_word, OPENSSL_LIB_CRYPTO, 1)                                                                              \
    F(RSA_new, OPENSSL_LIB_CRYPTO, 1)                                                                                  \
    F(RSA_free, OPENSSL_LIB_CRYPTO, 1)                                                                                 \
    F(RSA_generate_key_ex, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(i2d_RSAPublicKey, OPENSSL_LIB_CRYPTO, 1)                                                                         \
    F(i2d_RSAPrivateKey, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(d2i_RSAPublicKey, OPENSSL_LIB_CRYPTO, 0)                                                                         \
    F(d2i_RSAPrivateKey, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(RSA_private_decrypt, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(RSA_public_decrypt, OPENSSL_LIB_CRYPTO, 1)                                                                       \
    /* low-level AES */                                                                                                \
    F(AES_set_encrypt_key, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(AES_set_decrypt_key, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(AES_cbc_encrypt, OPENSSL_LIB_CRYPTO, 1)                                                                          \
    F(AES_ecb_encrypt, OPENSSL_LIB_CRYPTO, 1)                                                                          \
    /* PKCS#12, random, errors */                                                                                      \
    F(d2i_PKCS12_bio, OPENSSL_LIB_CRYPTO, 1)                                                                           \
    F(PKCS12_parse, OPENSSL_LIB_CRYPTO, 1)                                                                             \
    F(PKCS12_free, OPENSSL_LIB_CRYPTO, 1)                                                                              \
    F(RAND_bytes, OPENSSL_LIB_CRYPTO, 1)                                                                               \
    F(ERR_error_string, OPENSSL_LIB_CRYPTO, 1)                                                                         \
    F(ERR_get_error, OPENSSL_LIB_CRYPTO, 1)                                                                            \
    /* EVP ciphers */                                                                                                  \
    F(EVP_sm4_cbc, OPENSSL_LIB_CRYPTO, 0)                                                                              \
    F(EVP_sm4_ecb, OPENSSL_LIB_CRYPTO, 0)                                                                              \
    F(EVP_sm4_cfb128, OPENSSL_LIB_CRYPTO, 0)                                                                           \
    F(EVP_sm4_ofb, OPENSSL_LIB_CRYPTO, 0)                                                                              \
    F(EVP_sm4_ctr, OPENSSL_LIB_CRYPTO, 0)                                                                              \
    F(EVP_CIPHER_get_block_size, OPENSSL_LIB_CRYPTO, 0)                                                                \
    F(EVP_CIPHER_CTX_set_padding, OPENSSL_LIB_CRYPTO, 0)                                                               \
    F(EVP_CIPHER_CTX_new, OPENSSL_LIB_CRYPTO, 1)                                                                       \
    F(EVP_aes_128_gcm, OPENSSL_LIB_CRYPTO, 1)                                                                          \
    F(EVP_aes_256_gcm, OPENSSL_LIB_CRYPTO, 1)                                                                          \
    F(EVP_chacha20, OPENSSL_LIB_CRYPTO, 1)                                                                             \
    F(EVP_EncryptInit_ex, OPENSSL_LIB_CRYPTO, 1)                                                                       \
    F(EVP_DecryptInit_ex, OPENSSL_LIB_CRYPTO, 1)                                                                       \
    F(EVP_CIPHER_CTX_ctrl, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(EVP_EncryptUpdate, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(EVP_DecryptUpdate, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(EVP_EncryptFinal_ex, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(EVP_DecryptFinal_ex, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(EVP_CIPHER_CTX_free, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    /* EC keys */                                                                                                      \
    F(EC_KEY_new, OPENSSL_LIB_CRYPTO, 1)                                                                               \
    F(EC_KEY_new_by_curve_name, OPENSSL_LIB_CRYPTO, 1)                                                                 \
    F(EC_KEY_free, OPENSSL_LIB_CRYPTO, 1)                                                                              \
    F(EC_POINT_free, OPENSSL_LIB_CRYPTO, 1)                                                                            \
    F(EC_KEY_generate_key, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(EC_KEY_get0_public_key, OPENSSL_LIB_CRYPTO, 1)                                                                   \
    F(EC_KEY_get0_private_key, OPENSSL_LIB_CRYPTO, 1)                                                                  \
    F(EC_KEY_set_public_key, OPENSSL_LIB_CRYPTO, 1)                                                                    \
    F(EC_KEY_set_private_key, OPENSSL_LIB_CRYPTO, 1)                                                                   \
    /* EC arithmetic for SM2 */                                                                                        \
    F(EC_GROUP_new_by_curve_name, OPENSSL_LIB_CRYPTO, 0)                                                               \
    F(EC_GROUP_get0_order, OPENSSL_LIB_CRYPTO, 0)                                                                      \
    F(EC_POINT_mul, OPENSSL_LIB_CRYPTO, 0)                                                                             \
    F(EC_GROUP_free, OPENSSL_LIB_CRYPTO, 0)                                                                            \
    F(EC_GROUP_get0_cofactor, OPENSSL_LIB_CRYPTO, 0)                                                                   \
    F(EC_GROUP_get0_generator, OPENSSL_LIB_CRYPTO, 0)                                                                  \
    F(EC_POINT_is_at_infinity, OPENSSL_LIB_CRYPTO, 0)                                                                  \
    F(EC_POINT_is_on_curve, OPENSSL_LIB_CRYPTO, 0)                                                                     \
    F(EC_POINT_set_affine_coordinates_GFp, OPENSSL_LIB_CRYPTO, 0)                                                      \
    F(EC_POINT_get_affine_coordinates_GFp, OPENSSL_LIB_CRYPTO, 0)                                                      \
    F(ECDH_KDF_X9_62, OPENSSL_LIB_CRYPTO, 0)                                                                           \
    /* EC groups, points and key encodings */                                                                          \
    F(EC_KEY_get0_group, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(EC_GROUP_get_degree, OPENSSL_LIB_CRYPTO, 1)                                                                      \
    F(ECDH_compute_key, OPENSSL_LIB_CRYPTO, 1)                                                                         \
    F(EC_POINT_new, OPENSSL_LIB_CRYPTO, 1)                                                                             \
    F(EC_POINT_oct2point, OPENSSL_LIB_CRYPTO, 1)                                                                       \
    F(EC_POINT_point2oct, OPENSSL_LIB_CRYPTO, 1)                                                                       \
    F(EC_POINT_point2bn, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(EC_POINT_bn2point, OPENSSL_LIB_CRYPTO, 1)                                                                        \
    F(d2i_ECPrivateKey, OPENSSL_LIB_CRYPTO, 1)                                                                         \
    F(i2d_ECPrivateKey, OPENSSL_LIB_CRYPTO, 1)                                                                         \
    F(i2d_EC_PUBKEY, OPENSSL_LIB_CRYPTO, 1)                                                                            \
    F(d2i_EC_PUBKEY, OPENSSL_LIB_CRYPTO, 1)                                                                            \
    /* big-number contexts for SM2 */                                                                                  \
    F(BN_CTX_new, OPENSSL_LIB_CRYPTO, 0)                                                                               \
    F(BN_CTX_secure_new, OPENSSL_LIB_CRYPTO, 0)                                                                        \
    F(BN_CTX_start, OPENSSL_LIB_CRYPTO, 0)                                                                             \
    F(BN_CTX_get, OPENSSL_LIB_CRYPTO, 0)                                                                               \
    F(BN_rand_range, OPENSSL_LIB_CRYPTO, 0)                                                                            \
    F(BN_is_zero, OPENSSL_LIB_CRYPTO, 0)                                                                               \
    F(BN_bin2bn, OPENSSL_LIB_CRYPTO, 0)                                                                                \
    F(BN_bn2binpad, OPENSSL_LIB_CRYPTO, 0)                                                                             \
    F(BN_CTX_end, OPENSSL_LIB_CRYPTO, 0)                                                                               \
    F(BN_CTX_free, OPENSSL_LIB_CRYPTO, 0)                                                                              \
    /* ASN.1 octet strings */                                                                                          \
    F(ASN1_OCTET_STRING_new, OPENSSL_LIB_CRYPTO, 0)                                                                    \
    F(ASN1_OCTET_STRING_set, OPENSSL_LIB_CRYPTO, 0)                                                                    \
    F(ASN1_OCTET_STRING_free, OPENSSL_LIB_CRYPTO, 0)                                                                   \
    F(i2d_ASN1_OCTET_STRING, OPENSSL_LIB_CRYPTO, 0)                                                                    \
    F(d2i_ASN1_OCTET_STRING, OPENSSL_LIB_CRYPTO, 0)                                                                    \
    /* today's initialisers behind SSL_library_init and OpenSSL_add_all_*, and a context's method: bound, \
     * never checked */            \
    F(OPENSSL_init_ssl, OPENSSL_LIB_SSL, 0)                                                                            \
    F(OPENSSL_init_crypto, OPENSSL_LIB_CRYPTO, 0)                                                                      \
    F(SSL_CTX_get_ssl_method, OPENSSL_LIB_SSL, 0)                                                                      \
    /* the wipe of keys and intermediate secrets: bound, never checked */                                              \
    F(OPENSSL_cleanse, OPENSSL_LIB_CRYPTO, 0)                                                                          \
    /* handshake states, peer checks, per-session CA stores, DTLS peer addresses: bound, never checked */              \
    F(ERR_clear_error, OPENSSL_LIB_CRYPTO, 0)                                                                          \
    F(SSL_set_accept_state, OPENSSL_LIB_SSL, 0)                                                                        \
    F(SSL_set_connect_state, OPENSSL_LIB_SSL, 0)                                                                       \
    F(SSL_is_init_finished, OPENSSL_LIB_SSL, 0)                                                                        \
    F(SSL_do_handshake, OPENSSL_LIB_SSL, 0)                                                                            \
    F(SSL_set1_host, OPENSSL_LIB_SSL, 0)                                                                               \
    F(SSL_get_verify_result, OPENSSL_LIB_SSL, 0)                                                                       \
    F(SSL_get1_peer_certificate, OPENSSL_LIB_SSL, 0)                                                                   \
    F(X509_verify_cert_error_string, OPENSSL_LIB_CRYPTO, 0)                                                            \
    F(X509_STORE_free, OPENSSL_LIB_CRYPTO, 0)                                                                          \
    F(X509_STORE_load_locations, OPENSSL_LIB_CRYPTO, 0)                                                                \
    F(BIO_ADDR_new, OPENSSL_LIB_CRYPTO, 0)                                                                             \
    F(BIO_ADDR_free, OPENSSL_LIB_CRYPTO, 0)                                                                            \
    /* a server context's certificate caches, filled before its sessions share them: bound, never checked */           \
    F(SSL_CTX_get0_certificate, OPENSSL_LIB_SSL, 0)                                                                    \
    F(X509_STORE_lock, OPENSSL_LIB_CRYPTO, 0)                                                                          \
    F(X509_STORE_unlock, OPENSSL_LIB_CRYPTO, 0)                                                                        \
    F(X509_STORE_get0_objects, OPENSSL_LIB_CRYPTO, 0)                                                                  \
    F(X509_OBJECT_get0_X509, OPENSSL_LIB_CRYPTO, 0)                                                                    \
    F(X509_check_purpose, OPENSSL_LIB_CRYPTO, 0)                                                                       \
    F(OPENSSL_sk_num, OPENSSL_LIB_CRYPTO, 0)                                                                           \
    F(OPENSSL_sk_value, OPENSSL_LIB_CRYPTO, 0)

namespace Marlo {

// Pasting with ## uses the name as written, before macro replacement, so SSLeay_version becomes
// ENUM_OPENSSL_SSLeay_version even where the headers define SSLeay_version as another name for
// OpenSSL_version. Without that, both rows would give the same enumerator. Numbering starts at 0
// with SSL_library_init, SSLeay_version is 1 and OpenSSL_version 2. The closing
// ENUM_OPENSSL_ENTRY_COUNT takes the next free value and so equals the number of rows. A name
// listed twice does not compile.
#define OPENSSL_ENUM_F(name, lib, req) ENUM_OPENSSL_##name,
// Rows that state their type carry a fourth argument, dropped here so that both kinds of row share
// one numbering: SSL_CTX_set_ssl_version, an F row, is 6 and SSLv2_method, a T row, is 7. A row
// inserted in the middle shifts the numbers after it. Code using the enumerators follows on the
// next build, while a number written down elsewhere would then mean another entry.
#define OPENSSL_ENUM_T(name, lib, req, type) ENUM_OPENSSL_##name,
/* One index per entry point, in table order. */
enum ENUM_OPENSSL_ENTRY { OPENSSL_ENTRY_LIST(OPENSSL_ENUM_F, OPENSSL_ENUM_T) ENUM_OPENSSL_ENTRY_COUNT };
#undef OPENSSL_ENUM_F
#undef OPENSSL_ENUM_T

/* The function type of each entry. */
template <int ID>
struct COpenSSLFn;
// decltype does not evaluate its operand, so taking the address here creates no reference to the
// function and nothing to link. The leading :: is needed because the expansion sits inside
// namespace Marlo. The name is used in two ways: pasted it stays as written, after :: it is
// macro-replaced first. For SSLv23_method this gives the index ENUM_OPENSSL_SSLv23_method with the
// type of TLS_method. A name the headers do not declare stops the build here and belongs in a T
// row.
#define OPENSSL_TYPE_F(name, lib, req)                                                                                 \
    template <>                                                                                                        \
    struct COpenSSLFn<ENUM_OPENSSL_##name> {                                                                           \
        typedef decltype(&::name) type;                                                                                \
    };
// The fourth parameter is called fntype and not type because the macro would otherwise also
// replace the member name type in the typedef. The CRYPTO_free row, for example, gives
// COpenSSLFn<ENUM_OPENSSL_CRYPTO_free>::type as a pointer to a function taking a pointer, a file
// name and a line number. No declaration is consulted, so the stated type has to match the
// exported function by hand.
#define OPENSSL_TYPE_T(name, lib, req, fntype)                                                                         \
    template <>                                                                                                        \
    struct COpenSSLFn<ENUM_OPENSSL_##name> {                                                                           \
        typedef fntype type;                                                                                           \
    };
// Writes out one specialisation per row. The general template above has no body, so asking for the
// type of a number that is not in the list, ENUM_OPENSSL_ENTRY_COUNT included, fails to compile
// instead of giving a wrong type. This has to stand after the enum, whose values it uses, and
// before the class, whose Fn depends on it.
OPENSSL_ENTRY_LIST(OPENSSL_TYPE_F, OPENSSL_TYPE_T)
#undef OPENSSL_TYPE_F
#undef OPENSSL_TYPE_T

/* Looks a name up in one of the two libraries: the entry, or null. */
typedef void* (*OPENSSL_SYM_LOOKUP)(void* pUser, int iLib, const char* szName);

// The table is filled by LoadAPI or LoadAPIBy and read by the const wrappers, which go through the
// atomic members and need no lock. The constructor is constexpr, so a static instance can be ready
// before any dynamic initialisation runs. The object keeps bare addresses and no library handles:
// whoever loaded the two libraries has to keep them loaded while a wrapper can still be called,
// since an entry does not turn null by itself when its library goes away. A caller loads first,
// then runs CheckRequiredAPI, then uses the wrappers.
class COpenSSLAPI {
public:
    /* Every entry empty, version 0. */
    constexpr COpenSSLAPI() : m_dwOpenSSLVeresion(0), m_apfnEntry{} {}
    // A copy would be a second table that later loads into the first one do not reach. Declaring
    // the copy constructor, even as deleted, also keeps the compiler from adding a move
    // constructor, so the object cannot be moved either and has to be passed by pointer or
    // reference.
    COpenSSLAPI(const COpenSSLAPI&) = delete;
    // Assigning would replace the entries one at a time while other threads may be calling through
    // them. The atomic members rule out a generated assignment anyway; deleting it makes the rule
    // visible and the compiler message clear.
    COpenSSLAPI& operator=(const COpenSSLAPI&) = delete;

    /* The process-wide table. */
    static COpenSSLAPI* GetInstance();

    /* Looks every name up in the loaded TLS (hSSLCom) and crypto (hEAYCom) libraries, then detects the
     * version. 0 only when a handle is null (the table is then untouched). */
    BOOL LoadAPI(void* hSSLCom, void* hEAYCom);
    /* The same with a lookup of the caller's choosing. */
    BOOL LoadAPIBy(OPENSSL_SYM_LOOKUP fnLookup, void* pUser);

    /* Detects the version from the loaded entries into m_dwOpenSSLVeresion (and *pdwVersion when
     * given); 0 when no version entry is loaded, the stored version then unchanged. */
    BOOL GetOpenSSLVersion(DWORD* pdwVersion = nullptr);
    // The number is in OpenSSL's own layout, where a later release is a larger value, so it can be
    // compared directly with OPENSSL_VERSION_1_1_1A. Before a version has been detected the answer
    // is 0, which also compares as older than 1.1.1a; code that branches on the version has to
    // load the table first or test for 0. The acquire load means that a thread which sees a value
    // stored with release order also sees what was written before that store.
    DWORD GetVersionNum() const { return m_dwOpenSSLVeresion.load(std::memory_order_acquire); }
    /* True when every required entry is loaded; names the first one that is not (debug line). */
    BOOL CheckRequiredAPI() const;
    /* True when pEntry is non-null; otherwise logs szName (when given). */
    static BOOL IsAllAPILoaded(const void* pEntry, const char* szName);
    /* The version line: into the header of a new log file (bHeader 1) or as a debug line. */
    void PrintOpenSSLVersion(BOOL bHeader) const;

    /* Whether an entry can be called (itself, or the function today's library has in its place). */
    BOOL IsLoaded(int iEntry) const;
    // Like the two functions after it, this is static: name, library and requirement are facts of
    // the entry list and do not depend on what has been loaded. Valid indexes run from 0 to
    // ENUM_OPENSSL_ENTRY_COUNT - 1; the count itself names no entry.
    static const char* GetEntryName(int iEntry);
    // Answers OPENSSL_LIB_SSL or OPENSSL_LIB_CRYPTO for a valid index. The group headings in the
    // list do not decide this: SSL_set_bio stands among the BIO entries but belongs to the TLS
    // library, while its neighbours BIO_s_mem and BIO_read belong to the crypto library.
    static int GetEntryLib(int iEntry);
    // The third column of the list, a fixed choice that does not vary with the detected version.
    // RSA_new is marked 1, while EVP_sm4_cbc and the DTLS methods are marked 0. A replacement can
    // be optional although the old name is required: SSL_library_init has 1 and OPENSSL_init_ssl
    // has 0. Passing CheckRequiredAPI therefore says nothing about the entries marked 0, and code
    // using one of those has to cope with its absence.
    static BOOL IsEntryRequired(int iEntry);

    /* The entry of ID, null when it is missing. */
    template <int ID>
    typename COpenSSLFn<ID>::type Fn() const
    {
        // The table stores plain addresses, and the type is put back here. Because ID is a
        // template argument, index and function type come from the same row and cannot disagree:
        // Fn<ENUM_OPENSSL_BN_new>() yields a pointer to a function without arguments that returns
        // a BIGNUM pointer. A null address stays null through the cast, which the callers below
        // rely on. Turning a data pointer into a function pointer is left to the platform by C++;
        // those with dlsym or GetProcAddress support it.
        return reinterpret_cast<typename COpenSSLFn<ID>::type>(m_apfnEntry[ID].load(std::memory_order_acquire));
    }
    /* The entry's answer, or rDefault without calling anything when it is missing. */
    template <int ID, class R, class... A>
    R Call(R rDefault, A&&... args) const
    {
        // The entry is read once into a local, so the pointer tested is the pointer called.
        // Reading the table a second time for the call could give a different value if another
        // thread loads the table in between.
        auto fn = Fn<ID>();
        // R comes from the default, not from the entry, and the answer is converted to it. A
        // default written as plain 0 makes R an int, so a 64-bit option mask of 0x100000000 would
        // come back as 0; the default should have the entry's result type. For pointers that means
        // a typed null, since a bare nullptr does not compile here. Null pointer arguments, on the
        // other hand, have to be nullptr, because a forwarded 0 is an int. Where a missing entry
        // must be told from a real answer, the default has to be a value the entry cannot return.
        return fn != nullptr ? static_cast<R>(fn(std::forward<A>(args)...)) : rDefault;
    }
    /* The same for entries without a result: whether it was called. */
    template <int ID, class... A>
    BOOL CallVoid(A&&... args) const
    {
        // Entries returning void cannot go through Call, as there is no value to convert to R. As
        // there, one read serves both the test and the call.
        auto fn = Fn<ID>();
        // A missing entry is an ordinary case and not an error: the names in the list span several
        // library generations, and no single library has to export them all. Nothing is logged
        // here, so the result is the only sign the caller gets.
        if (fn == nullptr) {
            // The arguments have been evaluated by the caller but not used. They are still
            // references at this point, so an object passed as an rvalue has not been moved from,
            // and ownership that the entry would have taken over remains with the caller.
            return FALSE;
        }
        // If the entry does have a result it is dropped here without a warning. An entry whose
        // answer matters belongs in Call.
        fn(std::forward<A>(args)...);
        // Says that the call was made, not that it achieved anything: an entry that returns 0 for
        // failure still leads to TRUE.
        return TRUE;
    }

    /* ---- wrappers of the library and version entries ---- */
    /* SSL_library_init, or today's OPENSSL_init_ssl(0, null) in its place. */
    int SSLTrans_library_init(int iDefault) const;
    /* OpenSSL_add_all_ciphers / _digests, or OPENSSL_init_crypto with their flag; whether called. */
    BOOL SSLTrans_add_all_ciphers() const;
    // Needed in addition to the cipher wrapper, because the two kinds of algorithm are registered
    // separately: the old functions are distinct, and OPENSSL_init_crypto has one flag for each.
    // The answer tells whether a function was there to call, not whether registering succeeded.
    BOOL SSLTrans_add_all_digests() const;
    // The text belongs to the library and must not be freed or changed. When the entry is missing
    // the caller's own pointer comes back, so szDefault has to stay valid for as long as the
    // result is used. A null default lets the caller recognise the missing entry.
    const char* SSLTrans_OpenSSL_version(const char* szDefault) const;
    // The name under which libraries before 1.1 export the version text; later ones export
    // OpenSSL_version instead. Asking under both names covers both generations. The ownership and
    // default rules are the same as for that wrapper.
    const char* SSLTrans_SSLeay_version(const char* szDefault) const;

    /* ---- contexts ---- */
    SSL_CTX* SSLTrans_CTX_new(const SSL_METHOD* pMethod) const;
    /* The list is tried on a scratch context of the same method first: a list the library refuses
     * (0) leaves pCtx as it was, where the library itself would have emptied its list. */
    int SSLTrans_CTX_set_cipher_list(SSL_CTX* pCtx, const char* szList, int iDefault) const;
    /* The options command (32), gone from today's libraries, goes to SSL_CTX_set_options. */
    long SSLTrans_CTX_ctrl(SSL_CTX* pCtx, int iCmd, long lArg, void* pArg, long lDefault) const;
    // Options are added to those already set, and the answer is the whole resulting mask, not just
    // the new bits: with 0x4 set, adding 0x1 answers 0x5. Nothing can be switched off this way.
    // The 64-bit type matters because the long of SSLTrans_CTX_ctrl has only 32 bits on Windows,
    // where options above bit 31 would not fit.
    UINT64 SSLTrans_CTX_set_options(SSL_CTX* pCtx, UINT64 u64Options, UINT64 u64Default) const;
    /* The method function of ENUM_OPENSSL_*_method, null when it is missing. */
    const SSL_METHOD* SSLTrans_Method(int iEntry) const;

    /* ---- sessions, used by the DTLS server link ---- */
    BIO* SSLTrans_bio_new_dgram(int iSocket, int iCloseFlag) const;
    // The session takes its settings from the context when it is created, so cipher lists,
    // verification mode and options belong on the context before this call; changing them there
    // afterwards leaves existing sessions as they are. The session holds its own reference to the
    // context, so the caller may release the context first. There is no default to pass: test the
    // result for null, and release a session with SSLTrans_free.
    SSL* SSLTrans_new(SSL_CTX* pCtx) const;
    // SSL_set_bio takes over the BIOs: the session releases them, and the caller must not free
    // them afterwards. The same BIO may be passed for both directions, as is usual with one
    // datagram socket, and then uses up one reference only. Nothing is returned, so a caller that
    // has to know whether the entry exists, and so whether ownership has passed, asks IsLoaded
    // beforehand.
    void SSLTrans_set_bio(SSL* pSSL, BIO* pRead, BIO* pWrite) const;
    /* The options command (32) goes to SSL_set_options, as for contexts. */
    long SSLTrans_ctrl(SSL* pSSL, int iCmd, long lArg, void* pArg, long lDefault) const;
    // 1 means the handshake is complete. For 0 or a negative answer the reason comes from
    // SSLTrans_get_error; on a non-blocking socket it is often just a wish to read or write, and
    // the call is repeated once the socket is ready. A default of 1 would look like a finished
    // handshake, so pass 0 or less.
    int SSLTrans_accept(SSL* pSSL, int iDefault) const;
    // A positive answer is the number of bytes placed in pBuf, which can be less than iLen: with
    // room for 1500 bytes and a record of 200 the answer is 200, and the bytes after that are not
    // part of the message. 0 or less means no data, and SSLTrans_get_error gives the reason. The
    // default should likewise not be positive, or the caller would process a buffer that was never
    // filled.
    int SSLTrans_read(SSL* pSSL, void* pBuf, int iLen, int iDefault) const;
    // A positive answer is the number of bytes accepted. Over DTLS one write becomes one record
    // and is not split, so more than 16384 bytes in a single call fails; larger data has to be
    // divided by the caller. If the library asks for a retry, the same data has to be offered
    // again.
    int SSLTrans_write(SSL* pSSL, const void* pBuf, int iLen, int iDefault) const;
    // iRet is the answer of the read, write, accept or shutdown just made on the same session. The
    // library also looks at the error queue of the calling thread, so this has to run on that same
    // thread with no other OpenSSL call in between; an old error left in the queue would make a
    // harmless retry look like a failure. SSL_ERROR_NONE is 0, so a default of 0 would report a
    // missing entry as success.
    int SSLTrans_get_error(const SSL* pSSL, int iRet, int iDefault) const;
    // 0 is not a failure: our closing message has been sent and the peer's has not arrived yet. 1
    // means both have passed, and a negative answer goes to SSLTrans_get_error. After a fatal
    // error on the session it must not be called. It ends the protocol only; the memory is still
    // released by SSLTrans_free.
    int SSLTrans_shutdown(SSL* pSSL, int iDefault) const;
    // Gives up the caller's reference. With the last one go the session, the BIOs handed over by
    // SSLTrans_set_bio and the session's hold on its context, so those BIOs must not be freed
    // separately. It sends no closing message, which is why SSLTrans_shutdown comes first when the
    // peer should be told.
    void SSLTrans_free(SSL* pSSL) const;
    // The digest description handed to SSLTrans_HMAC as pMd. It is constant data of the library,
    // shared by its users, so it is not freed and can be fetched again whenever it is needed.
    const EVP_MD* SSLTrans_EVP_sha1() const;
    // pOut takes the full digest and there is no parameter for its size, so the buffer has to fit
    // pMd: 20 bytes for SHA-1, EVP_MAX_MD_SIZE for an unknown digest. The length written goes to
    // *puOutLen. On success the library answers the output pointer, on failure null, and the
    // buffer must not be used then. Pass a real buffer: given null, the library writes to a static
    // array of its own that threads would share.
    unsigned char* SSLTrans_HMAC(const EVP_MD* pMd, const void* pKey, int iKeyLen, const unsigned char* pData,
                                 size_t uLen, unsigned char* pOut, unsigned int* puOutLen) const;
    /* RAND_bytes' answer (1 success), -1 when it is missing. */
    int SSLTrans_RAND_Bytes(unsigned char* pBuf, int iNum) const;

    /* ---- SM2 on the EC and big-number entries (GB/T 32918 part 4) ---- */
    /* A fresh key pair into pbyKeyPair: the 32-byte private key, then the 65-byte public point. 1 / 0. */
    BOOL SSLTrans_SM2CreateKeyPair(BYTE* pbyKeyPair) const;
    /* C1 (65 bytes), C3 (32) and C2 (iMsgLen) of pbyMsg under the 65-byte public point. 1 / 0. */
    BOOL SSLTrans_SM2Encrypt(const BYTE* pbyMsg, int iMsgLen, const BYTE* pbyPubKey, BYTE* pbyC1, BYTE* pbyC3,
                             BYTE* pbyC2) const;
    /* The message of C1, C3 and C2 (iC2Len bytes, written to pbyMsg) under the 32-byte private key; nothing
     * is written unless C3 matches. 1 / 0. */
    BOOL SSLTrans_SM2Decrypt(const BYTE* pbyC1, const BYTE* pbyC3, const BYTE* pbyC2, int iC2Len, const BYTE* pbyPriKey,
                             BYTE* pbyMsg) const;

    /* Wipes a secret (OPENSSL_cleanse, or a wipe the compiler keeps when the entry is missing). */
    void SSLTrans_cleanse(void* p, size_t uLen) const;

    /* ---- memory and legacy threading ---- */
    void SSLTrans_CRYPTO_free(void* p) const;
    // The number of locks the application has to provide before installing the locking callback.
    // With an answer of 41 the lock numbers run from 0 to 40 and an array of 41 mutexes is needed.
    // Libraries from 1.1 on do their own locking and export no such function, so the caller gets
    // iDefault; 0 then means that no array is needed.
    int SSLTrans_CRYPTO_num_locks(int iDefault) const;
    // Applies to the whole process, so it belongs before other threads start using the library.
    // Null takes the callback out again, which has to happen before the code containing the
    // function is unloaded. Libraries from 1.1 on have no such entry and need no callback.
    void SSLTrans_CRYPTO_set_id_callback(OPENSSL_ID_CALLBACK fnCallBack) const;
    // The mutexes have to exist before this call, because the library may ask for a lock right
    // after it. Taking things down goes the other way round: first pass null here, once no other
    // thread is using the library, then destroy the mutexes. Destroying them first would leave the
    // library calling into dead locks.
    void SSLTrans_CRYPTO_set_locking_callback(OPENSSL_LOCKING_CALLBACK fnCallBack) const;

private:
    /* Version rules 2 and 3: the first "<szPrefix><letter>" found in szText, a..z; -1 when none. */
    static int FindLetterBuild(const char* szText, const char* szPrefix);

    // 0 stands for no version detected. Loading looks the names up first and detects the version
    // afterwards, so during the first load a reader can find entries present while this is still
    // 0. It is a separate atomic from the table, and no lock ties the two together.
    std::atomic<DWORD> m_dwOpenSSLVeresion;
    // Indexed by ENUM_OPENSSL_ENTRY, with null for a name that was not found. The functions have
    // different types, so the array holds untyped addresses and Fn restores the type. Its length
    // follows the list, and the empty braces in the constructor set the elements to null. Each
    // element is atomic on its own, the table as a whole is not: during a second load a reader
    // could get some entries of the old library and some of the new one. Loading therefore belongs
    // before the wrappers are in use.
    std::atomic<void*> m_apfnEntry[ENUM_OPENSSL_ENTRY_COUNT];
};

} // namespace Marlo

#endif
