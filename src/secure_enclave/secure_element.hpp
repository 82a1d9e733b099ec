// Fixed answers about the platform's key protection.
#pragma once

#include <casement/ipc.hpp>

namespace quillmoor {

void se_is_available(casement::CommandCall call);
void se_get_security_level(casement::CommandCall call);
void se_get_attestation_chain(casement::CommandCall call);

}  // namespace quillmoor
