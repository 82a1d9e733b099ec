#pragma once

#include <casement/app.hpp>
#include <casement/context.hpp>

namespace quillmoor {

// Assembles the application from the shell's plug-ins, the program's hooks and the
// compiled-in context, and runs the event loop; the process ends inside it.
[[noreturn]] void run();

// The builder with the plug-ins and the hooks installed, each in its order.
casement::AppBuilder make_app_builder();

// Builds the context on a thread of its own with an 8 MiB stack, joined at once.
casement::AppContext build_context_on_thread();

// Builds the context with a stack of at least 8 MiB: on the calling (main) thread when the
// stack limit gives it that much, as Linux does by default, else as build_context_on_thread.
casement::AppContext build_context();

}  // namespace quillmoor
