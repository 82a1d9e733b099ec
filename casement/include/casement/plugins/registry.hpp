// The shell's plug-ins, one header each; this one brings them all. Each factory takes its
// settings as a plain record, and the plug-in keeps them in Plugin::settings as JSON as well.
// A command a plug-in knows by name but does not carry out is answered "<key> is not
// available" (the key being "plugin:<name>|<command>"); a name the plug-in does not have at
// all is left to the shell, which answers it as a command that does not exist.
#pragma once

#include "casement/app.hpp"
#include "casement/plugins/autostart.hpp"
#include "casement/plugins/clipboard.hpp"
#include "casement/plugins/deep_link.hpp"
#include "casement/plugins/dialog.hpp"
#include "casement/plugins/fs.hpp"
#include "casement/plugins/global_shortcut.hpp"
#include "casement/plugins/log.hpp"
#include "casement/plugins/notification.hpp"
#include "casement/plugins/process.hpp"
#include "casement/plugins/shell.hpp"
#include "casement/plugins/single_instance.hpp"
#include "casement/plugins/updater.hpp"
#include "casement/plugins/window_state.hpp"
