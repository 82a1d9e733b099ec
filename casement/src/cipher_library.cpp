#include "cipher_library.hpp"

namespace casement {

CipherLoad load_cipher_library(const char* name) {
  using platform::resolve_library_function;
  // Kept open for good once loaded, and told not to tear its state down at exit: the cipher
  // may still be readied on a thread of its own while the process ends, and the system frees
  // what the library holds then.
  return platform::load_library<CipherLibrary>(
      name, [](void* handle, CipherLibrary& lib, std::string& error) {
        if (!(resolve_library_function(handle, "EVP_CIPHER_CTX_new", lib.ctx_new, error) &&
              resolve_library_function(handle, "EVP_CIPHER_CTX_free", lib.ctx_free, error) &&
              resolve_library_function(handle, "EVP_CIPHER_CTX_copy", lib.ctx_copy, error) &&
              resolve_library_function(handle, "EVP_CIPHER_CTX_ctrl", lib.ctx_ctrl, error) &&
              resolve_library_function(handle, "EVP_aes_256_gcm", lib.aes_256_gcm, error) &&
              resolve_library_function(handle, "EVP_DecryptInit_ex2", lib.decrypt_init, error) &&
              resolve_library_function(handle, "EVP_DecryptUpdate", lib.decrypt_update, error) &&
              resolve_library_function(handle, "EVP_DecryptFinal_ex", lib.decrypt_final, error) &&
              resolve_library_function(handle, "OPENSSL_init_crypto", lib.init, error))) {
          return false;
        }
        if (lib.init(OPENSSL_INIT_NO_ATEXIT, nullptr) != 1) {
          error = "the crypto library could not be initialised";
          return false;
        }
        return true;
      });
}

const CipherLoad& cipher_library() {
  static const CipherLoad* const load = new CipherLoad(load_cipher_library());
  return *load;
}

}  // namespace casement
