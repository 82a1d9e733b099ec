/*
 * Encrypts data with XChaCha20-Poly1305 under a master key kept in the platform keyring, and
 * decrypts it again; every step ends in a done callback after asynchronous keyring calls.
 * protect_data looks up any stored key by service, or creates and stores a random one when none
 * exists. seal_blob then writes a blob made of a header, a nonce and the sealed text.
 * unprotect_data parses the blob, fetches the key whose id the header names and opens the
 * ciphertext.
 */
#include "platform/data_protection.hpp"

#include "platform/aead.hpp"
#include "platform/keyring.hpp"
#include "platform/random.hpp"
#include "platform/utf16.hpp"

#include <array>
#include <cstring>
#include <memory>

namespace platform {
namespace {

constexpr std::size_t kKeyIdSize = kProtectedKeyIdSize;
constexpr char kService[] = "com.quillmoor.app";

// The item's secret is the key id followed by the key, so a lookup by service alone tells
// which key it found.
const keyring::Schema& master_key_schema() {
  static const keyring::Schema schema{"com.quillmoor.app.DataProtectionKey", {"service", "key-id"}};
  return schema;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    // Writes the high nibble, then the low one, so byte 0x3c gives "3c" and an id of n bytes
    // becomes 2n hex digits.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

struct MasterKey {
  std::array<std::uint8_t, kKeyIdSize> id{};
  SecretBytes key;
};

std::optional<MasterKey> master_key_from(const SecretBytes& secret) {
  // Anything other than exactly id plus key bytes counts as no key. The first kKeyIdSize bytes are
  // the id and the rest is the key.
  if (secret.size() != kKeyIdSize + kAeadKeySize) return std::nullopt;
  MasterKey out;
  std::memcpy(out.id.data(), secret.data(), kKeyIdSize);
  out.key = SecretBytes(secret.span().subspan(kKeyIdSize));
  return out;
}

std::optional<std::vector<std::uint8_t>> seal_blob(const MasterKey& master,
                                                   const SecretBytes& plaintext,
                                                   std::u16string_view description) {
  // The header carries the key id and the description as UTF-16LE, including the NUL that
  // protect_data appended.
  std::vector<std::uint8_t> blob = protected_blob_header(master.id, utf16le_bytes(description));
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  // A fresh random nonce is drawn for every blob. A truthy result from fill_random_bytes ends the
  // seal with no blob.
  if (fill_random_bytes(nonce)) return std::nullopt;
  std::vector<std::uint8_t> sealed;
  sealed.reserve(plaintext.size() + kAeadTagSize);
  sealed.assign(plaintext.data(), plaintext.data() + plaintext.size());
  // The seal receives the key, the nonce, sealed and the header built so far. A returned value
  // means it failed.
  const bool failed = seal_xchacha20_poly1305(master.key.span(), nonce, sealed, blob).has_value();
  if (failed) {
    // sealed may still hold plaintext bytes here, so it is wiped before it is dropped.
    wipe(sealed);
    return std::nullopt;
  }
  // The blob's layout is header, then nonce, then the sealed bytes.
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

struct ProtectJob {
  SecretBytes plaintext;
  std::u16string description;
  ProtectDone done;
};

void protect_with(const std::shared_ptr<ProtectJob>& job, const MasterKey& master) {
  job->done(seal_blob(master, job->plaintext, job->description));
}

void create_master_key(const std::shared_ptr<ProtectJob>& job) {
  // Shared so that the keyring callback can still use the key after this function returns.
  auto master = std::make_shared<MasterKey>();
  master->key = SecretBytes(kAeadKeySize);
  if (fill_random_bytes(master->id) || fill_random_bytes(master->key.span())) {
    return job->done(std::nullopt);
  }
  SecretBytes secret(kKeyIdSize + kAeadKeySize);
  std::memcpy(secret.data(), master->id.data(), kKeyIdSize);
  std::memcpy(secret.data() + kKeyIdSize, master->key.data(), kAeadKeySize);
  // The key-id attribute is the hex form of the id, which unprotect_data looks up by. The id also
  // sits at the front of the secret.
  keyring::store(master_key_schema(), {{"service", kService}, {"key-id", hex(master->id)}},
                 "QuillMoor data protection key", std::move(secret),
                 [job, master](keyring::Result r) {
                   if (r.status != keyring::Status::Ok) return job->done(std::nullopt);
                   protect_with(job, *master);
                 });
}

}  // namespace

void protect_data(SecretBytes plaintext, std::u16string description, ProtectDone done) {
  auto job = std::make_shared<ProtectJob>();
  job->plaintext = std::move(plaintext);
  job->description = std::move(description);
  job->description.push_back(u'\0');
  job->done = std::move(done);
  keyring::lookup(master_key_schema(), {{"service", kService}}, [job](keyring::Result r) {
    // Only NotFound creates a new key. Any other status, or a malformed secret, ends with no blob.
    if (r.status == keyring::Status::NotFound) return create_master_key(job);
    std::optional<MasterKey> master;
    if (r.status == keyring::Status::Ok) master = master_key_from(r.secret);
    if (!master) return job->done(std::nullopt);
    protect_with(job, *master);
  });
}

void unprotect_data(std::vector<std::uint8_t> blob, UnprotectDone done) {
  // Held by shared_ptr so that the bytes outlive the asynchronous lookup. The view is parsed again
  // inside the callback rather than captured.
  auto held = std::make_shared<std::vector<std::uint8_t>>(std::move(blob));
  std::optional<ProtectedBlobView> view = parse_protected_blob(*held);
  if (!view) return done(std::nullopt);
  keyring::lookup(master_key_schema(), {{"service", kService}, {"key-id", hex(view->key_id)}},
                  [held, done = std::move(done)](keyring::Result r) {
                    std::optional<MasterKey> master;
                    if (r.status == keyring::Status::Ok) master = master_key_from(r.secret);
                    std::optional<ProtectedBlobView> view = parse_protected_blob(*held);
                    if (!master || !view ||
                        !std::equal(master->id.begin(), master->id.end(), view->key_id.begin())) {
                      return done(std::nullopt);
                    }
                    done(open_xchacha20_poly1305(master->key.span(), view->nonce, view->ciphertext,
                                                 view->authenticated));
                  });
}

}  // namespace platform
