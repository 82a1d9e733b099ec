// The process plug-in "process": "exit" ({"code": integer}) ends the event loop with that
// code; "restart" starts this executable again with the same arguments and ends this process.
// The new process waits for this one to let go of the single instance instead of handing its
// launch over to it.
#pragma once

#include "casement/app.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace casement::plugins {

struct ProcessSettings {};
Plugin process_plugin(ProcessSettings settings = {});

// Set in a restarted process's environment: the process id it replaces.
inline constexpr const char* kRestartOfVariable = "CASEMENT_RESTART_OF";

// Starts `executable` with `args` (argv[0] included) and the environment of this process plus
// kRestartOfVariable; does not wait for it.
Expected<void> start_replacement(const std::string& executable,
                                 const std::vector<std::string>& args);

}  // namespace casement::plugins
