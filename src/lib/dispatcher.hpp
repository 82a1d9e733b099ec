// The application's command handler: picks one of the program's commands by its exact name.
#pragma once

#include <casement/ipc.hpp>

#include <asio/awaitable.hpp>

namespace quillmoor {

// A command that runs to completion on the main thread and answers before it returns.
using MainThreadCommand = void (*)(casement::CommandCall call);
// The body of a command's task; it answers when it is done.
using TaskCommand = asio::awaitable<void> (*)(casement::CommandCall call);

// True when the name is one of the program's commands: the command then owns the call and
// answers it. False: the call is released unanswered and the shell rejects it.
bool dispatch_command(casement::CommandCall call);

// What the shell is given as its command handler.
bool dispatch_command_shim(casement::CommandCall call);

// Moves the call into a new task on the shared run time and lets the task's handle go.
void spawn_command_task(casement::CommandCall call, TaskCommand body);

}  // namespace quillmoor
