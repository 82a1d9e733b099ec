#include "secure_enclave/secure_element.hpp"

#include <string>

namespace quillmoor {

void se_is_available(casement::CommandCall call) {
  casement::answer_command(call.answer, casement::reply_json(casement::Json(true)));
}

void se_get_security_level(casement::CommandCall call) {
  auto user_id = casement::read_command_arg<std::string>(call, "se_get_security_level", "userId");
  if (!user_id) {
    casement::answer_command(call.answer, casement::reply_error(user_id.error()));
    return;
  }
  casement::answer_command(call.answer, casement::reply_json(casement::Json(2)));
}

void se_get_attestation_chain(casement::CommandCall call) {
  auto user_id =
      casement::read_command_arg<std::string>(call, "se_get_attestation_chain", "userId");
  if (!user_id) {
    casement::answer_command(call.answer, casement::reply_error(user_id.error()));
    return;
  }
  // The chain is handed over as JSON text, so the page receives a string holding "[]".
  casement::answer_command(call.answer, casement::reply_json(casement::Json("[]")));
}

}  // namespace quillmoor
