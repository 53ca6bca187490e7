// VelloSOS: one-time remote help. Runs the agent from its own bundle and shows what it says.
#include "sosapp/app.h"
#include "sosapp/invite.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>

int main(int argc, char** argv) {
  QApplication qapp(argc, argv);
  QApplication::setApplicationName("VelloSOS");
  QApplication::setStyle(QStyleFactory::create("Fusion"));
  // The window's close quits the app, after the agent has been told; the bar never does.
  QApplication::setQuitOnLastWindowClosed(false);

  // The program is Contents/MacOS/VelloSOS inside the bundle folder.
  const QString bundle = QDir::cleanPath(QApplication::applicationDirPath() + "/../..");
  vellosos::RealClock clock;
  auto permissions = vellosos::systemPermissions();
  auto workspace = vellosos::systemWorkspace();
  vellosos::App app({.clock = clock,
                     .permissions = *permissions,
                     .workspace = *workspace,
                     .bundle = bundle,
                     .invite = [bundle] { return vellosos::inviteFromDownload(bundle).value_or(QString()); },
                     .exit = [] { QApplication::quit(); }});
  app.launched();
  return QApplication::exec();
}
