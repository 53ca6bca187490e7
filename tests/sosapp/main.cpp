// Runs one test class of the app's tests on one platform:
//   sosapp_tests offscreen CLASS [Qt Test options]
//   sosapp_tests xcb CLASS ...      on the display in VELLMOR_TEST_DISPLAY (exit 77, skipped, without)
//   sosapp_tests own:WxH CLASS ...  on an Xvfb of its own, WxH pixels
// QT_SCALE_FACTOR from the environment sets the device pixel ratio.
#include "tests/sosapp/support.h"

#include <QApplication>
#include <QStyleFactory>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int skipped = 77;
pid_t ownServer = 0;

// Starts Xvfb on a free display it picks itself and returns ":N", or "" when it does not start.
std::string startXvfb(const std::string& size) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  ownServer = fork();
  if (ownServer == 0) {
    close(fds[0]);
    if (fds[1] != 3) {
      dup2(fds[1], 3);
      close(fds[1]);
    }
    const std::string screen = size + "x24";
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

void stopXvfb() {
  if (ownServer <= 0) return;
  kill(ownServer, SIGTERM);
  waitpid(ownServer, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s offscreen|xcb|own:WxH CLASS [Qt Test options]\n", argv[0]);
    return 2;
  }
  const std::string platform = argv[1], name = argv[2];
  auto& tests = vellosos::testing::registry();
  auto found = tests.find(name);
  if (found == tests.end()) {
    std::fprintf(stderr, "no test class %s\n", name.c_str());
    return 2;
  }
  if (platform == "offscreen") {
    // Nothing here may reach a real display.
    unsetenv("DISPLAY");
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  } else if (platform == "xcb") {
    const char* display = std::getenv("VELLMOR_TEST_DISPLAY");
    if (!display || !*display) {
      std::printf("SKIP: no test display (VELLMOR_TEST_DISPLAY)\n");
      return skipped;
    }
    setenv("DISPLAY", display, 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else if (platform.rfind("own:", 0) == 0) {
    std::string display = startXvfb(platform.substr(4));
    if (display.empty()) {
      std::fprintf(stderr, "Xvfb did not start\n");
      stopXvfb();
      return 1;
    }
    setenv("DISPLAY", display.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
  } else {
    std::fprintf(stderr, "unknown platform %s\n", platform.c_str());
    return 2;
  }
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    char dir[] = "/tmp/sosapp-tests-XXXXXX";
    if (mkdtemp(dir)) setenv("XDG_RUNTIME_DIR", dir, 1);
  }

  int qtArgc = argc - 2;
  argv[2] = argv[0];
  char** qtArgv = argv + 2;
  int rc;
  {
    QApplication app(qtArgc, qtArgv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication::setQuitOnLastWindowClosed(false);
    std::unique_ptr<QObject> test = found->second();
    rc = QTest::qExec(test.get(), qtArgc, qtArgv);
  }
  stopXvfb();
  return rc;
}
