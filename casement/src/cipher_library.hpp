// The crypto library's AES-256-GCM functions, resolved when the isolation cipher is first
// readied (on its own thread, once the display is open) rather than linked, so launching does
// not load it.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <platform/shared_library.hpp>

namespace casement {

struct CipherLibrary {
  decltype(&::EVP_CIPHER_CTX_new) ctx_new;
  decltype(&::EVP_CIPHER_CTX_free) ctx_free;
  decltype(&::EVP_CIPHER_CTX_copy) ctx_copy;
  decltype(&::EVP_CIPHER_CTX_ctrl) ctx_ctrl;
  decltype(&::EVP_aes_256_gcm) aes_256_gcm;
  decltype(&::EVP_DecryptInit_ex2) decrypt_init;
  decltype(&::EVP_DecryptUpdate) decrypt_update;
  decltype(&::EVP_DecryptFinal_ex) decrypt_final;
  decltype(&::OPENSSL_init_crypto) init;
};

using CipherLoad = platform::LibraryLoad<CipherLibrary>;

// Opens the library and resolves every function above; on any failure only the error.
CipherLoad load_cipher_library(const char* name = "libcrypto.so.3");

// Opened by the first caller on any thread; every later call gives the same outcome.
const CipherLoad& cipher_library();

}  // namespace casement
