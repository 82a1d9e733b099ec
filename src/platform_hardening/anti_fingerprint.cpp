#include "platform_hardening/anti_fingerprint.hpp"

namespace quillmoor::embedded {
extern const std::string_view js_anti_fingerprint;
}  // namespace quillmoor::embedded

namespace quillmoor::platform_hardening {

std::string_view anti_fingerprint_script() {
  return embedded::js_anti_fingerprint;
}

}  // namespace quillmoor::platform_hardening
