// The agent child: runs the agent program from the app's bundle in SOS mode and speaks its JSON-lines
// protocol. Events come back one callback each, on the main thread, in the order they were written.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

class QProcess;

namespace vellosos {

class Clock;

namespace engineLimits {
// Agent events are a few hundred bytes; a longer line is dropped whole instead of growing the
// buffer without end.
inline constexpr qsizetype maxLineBytes = 256 * 1024;
// How long a child may take to end its run after its input closed before it is asked to terminate.
inline constexpr std::chrono::milliseconds terminateAfter{1500};
}  // namespace engineLimits

class Engine final : public QObject {
 public:
  // `bundle` is the app's bundle folder; `invite` finds the download's invite (empty: none) and is
  // asked once, by start.
  Engine(QString bundle, std::function<QString()> invite, Clock& clock);
  ~Engine() override;

  // Receives every event object the agent writes.
  std::function<void(const QJsonObject&)> onMessage;
  // Called once when the child has ended, with its exit status.
  std::function<void(int)> onExit;

  // Starts the agent; fails with the launcher's error text. Called once per run of the app.
  std::expected<void, QString> start();
  // Writes one instruction line to the agent; does nothing before start or after stop, and a
  // write that fails is ignored.
  void send(const QJsonObject& instruction);
  // Closes the agent's input, which ends its run; a child still running 1.5 s later is terminated.
  void stop();
  bool running() const;

  // Takes bytes the agent wrote and delivers every complete line. Called by the output handler.
  void feed(QByteArrayView bytes);

 private:
  void deliver(const QByteArray& line);

  QString bundle_;
  std::function<QString()> invite_;
  Clock& clock_;
  std::unique_ptr<QProcess> proc_;
  bool inputOpen_ = false;
  QByteArray buffer_;
  bool dropping_ = false;  // inside a line that went over maxLineBytes: skip to its end
};

}  // namespace vellosos
