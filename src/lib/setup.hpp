#pragma once

#include <casement/app.hpp>
#include <casement/result.hpp>

#include <string>
#include <string_view>

namespace quillmoor {

// The set-up hook: runs once on the main thread after the window "main" exists.
casement::Expected<void> setup_app(const casement::AppRef& app);

// The addresses handed to the page: the environment's value as set (also when empty), else
// the production service.
std::string page_backend_url();
std::string page_ws_url();

// `text` as a script string literal that evaluates to exactly `text`: only ASCII, with line
// separators and "</" escaped, so it also stays whole inside an HTML script element.
std::string script_string_literal(std::string_view text);

// Sets the two page globals, backend address first.
std::string page_globals_script(std::string_view backend_url, std::string_view ws_url);

}  // namespace quillmoor
