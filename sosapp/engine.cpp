#include "sosapp/engine.h"

#include "sosapp/clock.h"

#include <QDir>
#include <QJsonDocument>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>

namespace vellosos {

Engine::Engine(QString bundle, std::function<QString()> invite, Clock& clock)
    : bundle_(std::move(bundle)), invite_(std::move(invite)), clock_(clock) {}

Engine::~Engine() {
  if (!proc_) return;
  // Nothing is reported from here on; an agent still running is not left behind.
  proc_->disconnect(this);
  if (proc_->state() != QProcess::NotRunning) {
    proc_->kill();
    proc_->waitForFinished(1000);
  }
}

std::expected<void, QString> Engine::start() {
  auto proc = std::make_unique<QProcess>();
  proc->setProgram(QDir(bundle_).filePath("Contents/MacOS/vellmor-agent"));
  QStringList args{"sos"};
  if (QString server = qEnvironmentVariable("VELLMOR_SOS_SERVER"); !server.isEmpty()) args << "--server" << server;
  proc->setArguments(args);
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VELLMOR_SOS_UI", "json");
  env.insert("VELLMOR_SOS_INVITE", invite_ ? invite_() : QString());
  proc->setProcessEnvironment(env);
  // The agent's log lines go where the app's own do.
  proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);

  // QProcess signals arrive on the thread that owns it, the main thread; `this` as the context
  // drops them once the engine is gone.
  QProcess* p = proc.get();
  connect(p, &QProcess::readyReadStandardOutput, this, [this, p] { feed(p->readAllStandardOutput()); });
  connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus) {
    // Output still in the pipe comes before the exit.
    feed(p->readAllStandardOutput());
    inputOpen_ = false;
    if (onExit) onExit(code);
  });

  p->start(QIODevice::ReadWrite);
  if (!p->waitForStarted(-1)) {
    QString why = p->errorString();
    p->disconnect(this);
    return std::unexpected(why);
  }
  proc_ = std::move(proc);
  inputOpen_ = true;
  return {};
}

void Engine::send(const QJsonObject& instruction) {
  if (!inputOpen_ || !proc_) return;
  QByteArray line = QJsonDocument(instruction).toJson(QJsonDocument::Compact);
  line.append('\n');
  proc_->write(line);
}

void Engine::stop() {
  if (inputOpen_ && proc_) proc_->closeWriteChannel();
  inputOpen_ = false;
  if (!running()) return;
  QPointer<QProcess> p = proc_.get();
  clock_.after(engineLimits::terminateAfter, this, [p] {
    if (p && p->state() != QProcess::NotRunning) p->terminate();
  });
}

bool Engine::running() const { return proc_ && proc_->state() != QProcess::NotRunning; }

void Engine::feed(QByteArrayView bytes) {
  QPointer<Engine> self(this);
  while (!bytes.empty()) {
    qsizetype nl = bytes.indexOf('\n');
    QByteArrayView part = nl < 0 ? bytes : bytes.first(nl);
    if (!dropping_) {
      if (buffer_.size() + part.size() > engineLimits::maxLineBytes) {
        buffer_.clear();
        dropping_ = true;
      } else {
        buffer_.append(part);
      }
    }
    if (nl < 0) return;
    bytes = bytes.sliced(nl + 1);
    QByteArray line;
    line.swap(buffer_);
    bool whole = !dropping_;
    dropping_ = false;
    if (whole) deliver(line);
    // A callback may have ended the engine's owner.
    if (!self) return;
  }
}

void Engine::deliver(const QByteArray& line) {
  QJsonParseError err;
  QJsonDocument doc = QJsonDocument::fromJson(line, &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject()) return;
  if (onMessage) onMessage(doc.object());
}

}  // namespace vellosos
