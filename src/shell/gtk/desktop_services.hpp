/*
 * Factories for the GTK desktop services. The clipboard, opener and folder picker take the
 * main-thread handle they dispatch GTK work through; the notifier needs none.
 */
#pragma once

#include <memory>

#include "platform/shell_services.hpp"

namespace orvik::shell::gtk {

std::shared_ptr<platform::Clipboard> make_gtk_clipboard(std::shared_ptr<platform::MainThread> main);
// Notifications through the desktop's notification daemon (libnotify).
std::shared_ptr<platform::Notifier> make_desktop_notifier();
std::shared_ptr<platform::Opener> make_desktop_opener(std::shared_ptr<platform::MainThread> main);
std::shared_ptr<platform::FolderPicker> make_folder_picker(std::shared_ptr<platform::MainThread> main);

}  // namespace orvik::shell::gtk
