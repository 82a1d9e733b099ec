#pragma once

#include <casement/app.hpp>
#include <casement/result.hpp>

namespace quillmoor {

// The set-up hook: runs once on the main thread after the window "main" exists.
casement::Expected<void> setup_app(const casement::AppRef& app);

}  // namespace quillmoor
