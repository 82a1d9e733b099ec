/*
 * Keeps one secret string per service and user pair in the platform keyring, through asynchronous
 * calls that report back through a CredentialDone callback. open_credential_entry checks both
 * names and builds the entry whose composed target is what later calls match on. Text is stored as
 * UTF-16LE bytes and read back as UTF-8. Each keyring status becomes a CredentialResult outcome or
 * a CredentialError kind, which describe_credential_error turns into a message.
 */
#include "platform/credential_store.hpp"

#include "platform/keyring.hpp"
#include "platform/utf16.hpp"
#include "platform/utf8.hpp"

#include <utility>

namespace platform {
namespace {

constexpr std::size_t kMaxTargetBytes = 32767;
// Stands where a comment would: names the writer and its version, never the content.
constexpr char kLabel[] = "QuillMoor Desktop credential store 1.0";

// Built once on first use. store_credential fills all three attributes, while lookups and erases
// match on target alone (see target_of).
const keyring::Schema& credential_schema() {
  static const keyring::Schema schema{"com.quillmoor.app.Credential",
                                      {"service", "user", "target"}};
  return schema;
}

// Carries the attribute name and its limit so that describe_credential_error can name both.
CredentialError too_long(std::string item, std::size_t limit) {
  CredentialError e;
  e.kind = CredentialError::Kind::TooLong;
  e.item = std::move(item);
  e.limit = limit;
  return e;
}

CredentialResult failed(CredentialError error) {
  CredentialResult r;
  r.outcome = CredentialResult::Outcome::Failed;
  r.error = std::move(error);
  return r;
}

CredentialResult failed(CredentialError::Kind kind, std::string detail = {}) {
  CredentialError e;
  e.kind = kind;
  e.detail = std::move(detail);
  return failed(std::move(e));
}

// A keyring failure in the store's terms; Ok and NotFound are the caller's.
CredentialResult from_keyring_failure(const keyring::Result& r) {
  return failed(r.status == keyring::Status::NoAccess ? CredentialError::Kind::NoAccess
                                                      : CredentialError::Kind::PlatformFailure,
                r.message);
}

// Lookups and erases key on target only, so an entry is found whatever its service and user
// attributes hold.
keyring::Attributes target_of(const CredentialEntry& entry) {
  return {{"target", entry.target}};
}

// Counts the UTF-16 code units the UTF-8 text will need without converting it, and relies on the
// input being valid UTF-8. For example, 'aé' (bytes 61 C3 A9) gives 2, and a four-byte character
// with lead byte F0 gives 2 on its own.
std::size_t utf16_units(std::string_view utf8) {
  std::size_t units = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xc0) != 0x80) ++units;  // each lead byte starts one code point
    if (c >= 0xf0) ++units;           // beyond the BMP: a surrogate pair
  }
  return units;
}

}  // namespace

// TooLong leaves the switch and falls through to the shared message below; it is the only kind
// that uses item and limit.
std::string describe_credential_error(const CredentialError& error) {
  using Kind = CredentialError::Kind;
  switch (error.kind) {
    case Kind::PlatformFailure:
      return "Platform secure storage failure: " + error.detail;
    case Kind::NoAccess:
      return "Couldn't access platform secure storage: " + error.detail;
    case Kind::NoEntry:
      return "No matching entry found in secure storage";
    case Kind::BadEncoding:
      return "Data is not UTF-8 encoded";
    case Kind::TooLong:
      break;
  }
  // For too_long("target", kMaxTargetBytes) this reads: Attribute 'target' is longer than platform
  // limit of 32767 chars.
  return "Attribute '" + error.item + "' is longer than platform limit of " +
         std::to_string(error.limit) + " chars";
}

std::variant<CredentialEntry, CredentialError> open_credential_entry(std::string_view service,
                                                                     std::string_view user) {
  if (user.size() > kMaxCredentialUserBytes) return too_long("user", kMaxCredentialUserBytes);
  // Keyring attributes are bus strings: they cannot carry ill-formed text, and a zero character
  // would cut the name short and merge two users' entries.
  if (!is_valid_utf8(user) || !is_valid_utf8(service)) {
    return failed(CredentialError::Kind::BadEncoding).error;
  }
  if (user.find('\0') != std::string_view::npos || service.find('\0') != std::string_view::npos) {
    return failed(CredentialError::Kind::PlatformFailure, "the user name holds a NUL character")
        .error;
  }
  CredentialEntry entry;
  entry.service = std::string(service);
  entry.user = std::string(user);
  // The target joins user and service with a dot, so user "ann" and service "mail" give
  // "ann.mail". Its length is checked next.
  entry.target = entry.user + "." + entry.service;
  if (entry.target.size() > kMaxTargetBytes) return too_long("target", kMaxTargetBytes);
  return entry;
}

void read_credential(const CredentialEntry& entry, CredentialDone done) {
  // done runs inside the keyring's callback. NotFound becomes the NoEntry outcome rather than a
  // failure.
  keyring::lookup(credential_schema(), target_of(entry), [done](keyring::Result r) {
    if (r.status == keyring::Status::NotFound) {
      CredentialResult none;
      none.outcome = CredentialResult::Outcome::NoEntry;
      return done(std::move(none));
    }
    if (r.status != keyring::Status::Ok) return done(from_keyring_failure(r));
    // The secret holds the UTF-16LE bytes that store_credential writes. Bytes that do not decode
    // give BadEncoding.
    std::optional<std::string> text = utf16le_to_utf8(r.secret.span());
    if (!text) return done(failed(CredentialError::Kind::BadEncoding));
    CredentialResult ok;
    ok.outcome = CredentialResult::Outcome::Ok;
    ok.text = std::move(*text);
    done(std::move(ok));
  });
}

void store_credential(const CredentialEntry& entry, std::string_view text, CredentialDone done) {
  if (!is_valid_utf8(text)) return done(failed(CredentialError::Kind::BadEncoding));
  // The limit is counted in UTF-16 units but reported in bytes, two per unit, which is why the
  // reported limit is doubled.
  if (utf16_units(text) > kMaxCredentialTextUnits) {
    return done(failed(too_long("password encoded as UTF-16", kMaxCredentialTextUnits * 2)));
  }
  // The text was checked as UTF-8 above, and the conversion's result is dereferenced without a
  // further check.
  std::vector<std::uint8_t> blob = utf16le_bytes(*to_utf16_units(text));
  keyring::store(credential_schema(),
                 {{"service", entry.service}, {"user", entry.user}, {"target", entry.target}},
                 kLabel, SecretBytes::adopt(blob), [done](keyring::Result r) {
                   if (r.status != keyring::Status::Ok) return done(from_keyring_failure(r));
                   CredentialResult ok;
                   ok.outcome = CredentialResult::Outcome::Ok;
                   done(std::move(ok));
                 });
}

void erase_credential(const CredentialEntry& entry, CredentialDone done) {
  keyring::erase(credential_schema(), target_of(entry), [done](keyring::Result r) {
    CredentialResult out;
    if (r.status == keyring::Status::Ok) {
      out.outcome = CredentialResult::Outcome::Ok;
    } else if (r.status == keyring::Status::NotFound) {
      out.outcome = CredentialResult::Outcome::NoEntry;
    } else {
      out = from_keyring_failure(r);
    }
    done(std::move(out));
  });
}

}  // namespace platform
