#include "tests/sosapp/support.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>

#include <algorithm>

namespace vellosos::testing {

std::map<std::string, Factory>& registry() {
  static std::map<std::string, Factory> r;
  return r;
}

bool onX11() { return QGuiApplication::platformName() == "xcb"; }

void FakeClock::after(milliseconds delay, QObject* guard, std::function<void()> fn) {
  timers_.push_back({now_ + delay, seq_++, guard, std::move(fn)});
}

void FakeClock::advance(milliseconds d) {
  const milliseconds end = now_ + d;
  for (;;) {
    auto next = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
      return a.at != b.at ? a.at < b.at : a.seq < b.seq;
    });
    if (next == timers_.end() || next->at > end) break;
    Timer t = std::move(*next);
    timers_.erase(next);
    now_ = t.at;
    if (t.guard) t.fn();
  }
  now_ = end;
}

StandIn::StandIn(const QJsonArray& scenario, bool withAgent) {
  QDir root(dir_.path());
  root.mkpath("VelloSOS.app/Contents/MacOS");
  root.mkpath("VelloSOS.app/Contents/Resources");
  for (const char* r : {"sos-logo.png", "sos-logo-dark.png", "VelloSOS.png"})
    QFile::copy(QStringLiteral(VELLOSOS_RESOURCES "/") + r, bundle() + "/Contents/Resources/" + r);
  if (withAgent) {
    const QString agent = bundle() + "/Contents/MacOS/vellmor-agent";
    QFile::copy(QStringLiteral(FAKE_AGENT), agent);
    QFile::setPermissions(agent, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  qputenv("FAKE_AGENT_LOG", QFile::encodeName(dir_.path() + "/agent.log"));
  qputenv("FAKE_AGENT_SCENARIO", QJsonDocument(scenario).toJson(QJsonDocument::Compact));
}

StandIn::~StandIn() {
  qunsetenv("FAKE_AGENT_LOG");
  qunsetenv("FAKE_AGENT_SCENARIO");
}

QList<QJsonObject> StandIn::log() const {
  QList<QJsonObject> out;
  QFile f(dir_.path() + "/agent.log");
  if (!f.open(QIODevice::ReadOnly)) return out;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (!line.isEmpty()) out << QJsonDocument::fromJson(line).object();
  return out;
}

QList<QJsonObject> StandIn::notes(const QString& kind) const {
  QList<QJsonObject> out;
  for (const QJsonObject& o : log())
    if (o.value("k").toString() == kind) out << o;
  return out;
}

QList<QJsonObject> StandIn::instructions() const {
  QList<QJsonObject> out;
  for (const QJsonObject& o : notes("got")) out << o.value("line").toObject();
  return out;
}

}  // namespace vellosos::testing
