#include "cipher_library.hpp"

namespace casement {

CipherLoad load_cipher_library(const char* name) {
  using platform::resolve_library_function;
  // Kept open for good once loaded: the library cleans its own state up at exit.
  return platform::load_library<CipherLibrary>(
      name, [](void* handle, CipherLibrary& lib, std::string& error) {
        return resolve_library_function(handle, "EVP_CIPHER_CTX_new", lib.ctx_new, error) &&
               resolve_library_function(handle, "EVP_CIPHER_CTX_free", lib.ctx_free, error) &&
               resolve_library_function(handle, "EVP_CIPHER_CTX_copy", lib.ctx_copy, error) &&
               resolve_library_function(handle, "EVP_CIPHER_CTX_ctrl", lib.ctx_ctrl, error) &&
               resolve_library_function(handle, "EVP_aes_256_gcm", lib.aes_256_gcm, error) &&
               resolve_library_function(handle, "EVP_DecryptInit_ex2", lib.decrypt_init, error) &&
               resolve_library_function(handle, "EVP_DecryptUpdate", lib.decrypt_update, error) &&
               resolve_library_function(handle, "EVP_DecryptFinal_ex", lib.decrypt_final, error);
      });
}

const CipherLoad& cipher_library() {
  static const CipherLoad* const load = new CipherLoad(load_cipher_library());
  return *load;
}

}  // namespace casement
