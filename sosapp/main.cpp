// VelloSOS: one-time remote help. Runs the agent from its own bundle and shows what it says.
#include "sosapp/app.h"
#include "sosapp/invite.h"

#include <QApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int signalWriter = -1;

// SIGINT and SIGTERM quit the app as its window's close does, so that the agent is told too; the
// handler only writes a byte, which the event loop reads.
void onSignal(int) {
  char b = 1;
  [[maybe_unused]] auto n = write(signalWriter, &b, 1);
}

}  // namespace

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
  int fds[2];
  std::unique_ptr<QSocketNotifier> signals;
  if (pipe(fds) == 0) {
    // Not handed on to the agent.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    signalWriter = fds[1];
    signals = std::make_unique<QSocketNotifier>(fds[0], QSocketNotifier::Read);
    QObject::connect(signals.get(), &QSocketNotifier::activated, &app, [&app] { app.quit(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  app.launched();
  return QApplication::exec();
}
