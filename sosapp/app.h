// The app: one window that first settles the two permissions, then shows the support code and
// follows the agent's events (the question, the session, the close countdown), and the bar while a
// session runs.
#pragma once

#include "sosapp/clock.h"
#include "sosapp/engine.h"
#include "sosapp/session_bar.h"
#include "sosapp/system.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <set>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QWidget;

namespace vellosos {

inline constexpr const char* never = "Vellmor will never ask for bank details, passwords or payment during a session.";
inline constexpr const char* noCode = "··· ··· ···";

namespace appLimits {
inline constexpr milliseconds pollEvery{1000};
inline constexpr milliseconds questionFor{60'000};
inline constexpr milliseconds closeAfterSession{15'000};
inline constexpr milliseconds tickEvery{1000};
// How long quitting waits for the agent after its terminate before leaving it to be killed.
inline constexpr milliseconds quitGrace{1500};
}  // namespace appLimits

namespace pageLayout {
inline constexpr int windowWidth = 500, windowHeight = 560;  // content, points
inline constexpr int side = 24, top = 20, bottom = 20;
inline constexpr int inner = windowWidth - 2 * side;  // 452
}  // namespace pageLayout

// What the app is made of; the program passes the system's, tests their fakes.
struct AppParts {
  Clock& clock;
  Permissions& permissions;
  Workspace& workspace;
  QString bundle;                      // the app's bundle folder
  std::function<QString()> invite;     // the download's invite, empty for none
  std::function<void()> exit;          // ends the program's event loop
  QOperatingSystemVersion os = QOperatingSystemVersion::current();
};

class App final : public QObject {
 public:
  explicit App(AppParts parts);
  ~App() override;

  // The start: the support-code page when both permissions are there, else the permission page.
  void launched();
  // Quits: hides the bar, stops the agent and ends the program once the agent is gone.
  void quit();

  // Permission page.
  void showPermissions();
  void refresh();
  void openSettings();
  void reopen();
  void skipInput();
  bool allowed(Perm p);
  std::optional<Perm> current();
  QString steps(Perm p) const;

  // Support-code page and the agent's events.
  void showCode();
  void message(const QJsonObject& ev);
  void ask(qint64 id, const QString& name, const QString& text);
  void startCloseCount();
  void tick();
  void keepOpen();
  void endOrClose();
  void agentExited();
  void willTerminate();

  QWidget* window() const;
  Engine& engine() { return *engine_; }
  SessionBar& bar() { return bar_; }
  bool timerRunning() const { return timerOn_; }
  bool inSession() const { return inSession_; }
  bool counting() const { return closeAt_.has_value(); }
  // The open question windows.
  QList<QMessageBox*> questions() const;

 private:
  QWidget* header();
  void setPage(QWidget* page);
  void schedulePoll();
  void placeSheet(QWidget* sheet);
  void finishQuit();

  AppParts parts_;
  std::unique_ptr<QWidget> window_;
  std::unique_ptr<Engine> engine_;
  SessionBar bar_;
  QString screenList_;

  bool timerOn_ = false;
  int pollGeneration_ = 0;
  std::set<Perm> asked_;
  bool skippedInput_ = false;
  bool onCodePage_ = false;
  bool inSession_ = false;
  std::optional<milliseconds> closeAt_;
  int tickGeneration_ = 0;  // a new countdown replaces the ticks of an older one
  bool quitting_ = false;
  bool exited_ = false;

  // Permission page.
  QProgressBar* progress_ = nullptr;
  QLabel *progressText_ = nullptr, *screenRow_ = nullptr, *inputRow_ = nullptr;
  QLabel *stepTitle_ = nullptr, *stepText_ = nullptr;
  QPushButton *openButton_ = nullptr, *reopenButton_ = nullptr, *skipButton_ = nullptr;
  // Support-code page.
  QLabel *code_ = nullptr, *status_ = nullptr, *who_ = nullptr;
  QPushButton *endButton_ = nullptr, *keepButton_ = nullptr;
};

}  // namespace vellosos
