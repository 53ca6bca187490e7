// What the app asks of the operating system, behind small interfaces so that tests drive the
// permission page and see which settings pane it opens.
#pragma once

#include <QOperatingSystemVersion>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

class QWidget;

namespace vellosos {

// The two privacy permissions, in the order the page asks for them.
enum class Perm { screen, input };

class Permissions {
 public:
  virtual ~Permissions() = default;
  // Whether the permission is granted; never prompts.
  virtual bool allowed(Perm p) = 0;
  // Makes the system's own request for the permission (a prompt where the system has one).
  virtual void request(Perm p) = 0;
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens a URL with the system's opener.
  virtual void openUrl(const QUrl& url) = 0;
  // Starts a new instance of the app; `done` runs on the main thread when the request has
  // completed, whether it worked or not.
  virtual void openNewInstance(std::function<void()> done) = 0;
};

// This computer's: screen allowed when the display answers and a capture works, input when the
// display has the input extension.
std::unique_ptr<Permissions> systemPermissions();
std::unique_ptr<Workspace> systemWorkspace();

// Asks the window manager to keep a window on every desktop and above full-screen windows; does
// nothing where there is no such window manager. Call after the window is shown.
void keepOnAllDesktops(QWidget* window);

// The name of the Screen Recording list in the system's settings on that system.
QString screenList(const QOperatingSystemVersion& os);

}  // namespace vellosos
