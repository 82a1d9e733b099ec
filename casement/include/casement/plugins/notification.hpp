// The notification plug-in: desktop notifications through the session's notification server
// (libnotify), for native code and for the page.
#pragma once

#include "casement/app.hpp"

#include <string>

namespace casement::plugins {

// One desktop notification. The icon is a themed icon name (or a path or file: URL); the
// group is passed to the server as the hint "x-casement-group".
struct Notification {
  std::string title;
  std::string body;
  std::string icon;
  std::string group;
};

// The hint that carries Notification::group.
inline constexpr const char* kGroupHint = "x-casement-group";

// "notification": `notify` ({"options": {"title": text, "body"?: text, "icon"?: text}}) shows
// a notification; `request_permission` answers "granted" and `is_permission_granted` true, as
// the desktop asks nothing of the user. The plug-in's other commands are not built and are
// rejected with "<key> is not available".
struct NotificationSettings {};
Plugin notification_plugin(NotificationSettings settings = {});

// Shows `notification` with the application's identifier as the sender's name and as the
// "desktop-entry" hint. Waits for the server's answer (a D-Bus round trip): call it from a
// blocking job, not from the main thread or a task's thread. Safe from several threads.
Expected<void> show_notification(const AppRef& app, const Notification& notification);

// The text of a failure of show_notification, for a log line.
std::string describe_notification_error(const Error& error);

}  // namespace casement::plugins
