// The support-code page: the agent's events, the allow-connection question, the session, the close
// countdown and the end of the app's life.
#include "sosapp/app.h"

#include "build_settings.h"
#include "sosapp/ui.h"

#include <QGuiApplication>
#include <QJsonValue>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

#include <cmath>

namespace vellosos {

namespace {

const QString phone = QStringLiteral(VELLMOR_SUPPORT_PHONE);

QString text(const QJsonObject& o, const char* key, const QString& fallback = {}) {
  QJsonValue v = o.value(key);
  return v.isString() ? v.toString() : fallback;
}

}  // namespace

void App::showCode() {
  onCodePage_ = true;
  code_ = label(noCode, 44, Weight::bold, colors::blue);
  code_->setObjectName("code");
  code_->setAlignment(Qt::AlignLeft);
  status_ = label("Connecting to Vellmor…", 13);
  status_->setObjectName("status");
  who_ = label("Nobody is connected.", 13, Weight::medium);
  who_->setObjectName("who");
  endButton_ = new QPushButton("Close");
  endButton_->setObjectName("endButton");
  keepButton_ = new QPushButton("Keep this window open");
  keepButton_->setObjectName("keepButton");
  connect(endButton_, &QPushButton::clicked, this, &App::endOrClose);
  connect(keepButton_, &QPushButton::clicked, this, &App::keepOpen);
  keepButton_->hide();

  QLabel* warning = nullptr;
  if (!allowed(Perm::input)) {
    warning = label(
        "Your technician can see your screen but not use your mouse and keyboard (Accessibility is not allowed).", 12,
        Weight::regular, colors::orange);
    warning->setObjectName("warning");
  }
  auto* caption = label("Your support code", 13, Weight::semibold, secondaryLabelColor());
  auto* footer = label(QString(never) + "\nNot sure who is asking? Call Vellmor on " + phone + ".", 11.5,
                       Weight::regular, secondaryLabelColor());
  footer->setObjectName("footer");
  auto* buttons = hstack({endButton_, keepButton_}, 8);
  QWidget* page = warning ? vstack({header(), caption, code_, status_, who_, warning, buttons, footer}, 12)
                          : vstack({header(), caption, code_, status_, who_, buttons, footer}, 12);
  returnPresses(page, endButton_);
  setPage(page);

  QPointer<App> self(this);
  engine_->onMessage = [self](const QJsonObject& ev) {
    if (self) self->message(ev);
  };
  engine_->onExit = [self](int) {
    if (self) self->agentExited();
  };
  if (auto started = engine_->start(); !started)
    status_->setText("VelloSOS could not start (" + started.error() + "). Call " + phone + ".");
}

void App::message(const QJsonObject& ev) {
  const QJsonValue kind = ev.value("ev");
  if (!kind.isString() || !code_) return;
  const QString k = kind.toString();
  if (k == "code") {
    QString shown = text(ev, "shown");
    code_->setText(shown.isEmpty() ? noCode : shown);
  } else if (k == "status") {
    status_->setText(text(ev, "text"));
  } else if (k == "ask") {
    QJsonValue id = ev.value("id");
    // An identifier that is not a whole number is not one the agent gave out.
    qint64 n = id.isDouble() && id.toDouble() == std::floor(id.toDouble()) ? qint64(id.toDouble()) : 0;
    ask(n, text(ev, "name", "A technician"), text(ev, "text"));
  } else if (k == "session") {
    if (ev.value("on") == QJsonValue(true)) {
      inSession_ = true;
      closeAt_.reset();
      keepButton_->hide();
      who_->setText("Connected: " + text(ev, "technician", "A technician") + " · Vellmor");
      setLabelColor(who_, colors::red);
      endButton_->setText("End session");
      bar_.show(text(ev, "bar", "Vellmor is connected"));
    } else {
      inSession_ = false;
      bar_.hide();
      who_->setText("Nobody is connected.");
      setLabelColor(who_, QColor());
      endButton_->setText("Close");
      startCloseCount();
    }
  }
}

void App::ask(qint64 id, const QString& name, const QString& body) {
  window_->show();
  window_->raise();
  window_->activateWindow();

  // A window of its own in front of the app's, answered once: by a button, by closing it, or by
  // the time limit.
  auto* box = new QMessageBox(QMessageBox::Warning, "VelloSOS", "Allow " + name + " to connect?", QMessageBox::NoButton,
                              window_.get());
  box->setObjectName("question");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  box->setInformativeText(body);
  box->setTextFormat(Qt::PlainText);
  // The question stands out above its explanation.
  if (auto* message = box->findChild<QLabel*>("qt_msgbox_label")) message->setFont(systemFont(13, Weight::bold));
  QPushButton* allow = box->addButton("Allow", QMessageBox::AcceptRole);
  QPushButton* deny = box->addButton("Don’t allow", QMessageBox::RejectRole);
  allow->setObjectName("allow");
  deny->setObjectName("deny");
  box->setDefaultButton(allow);
  box->setEscapeButton(deny);

  auto answered = std::make_shared<bool>(false);
  QPointer<App> self(this);
  connect(box, &QMessageBox::finished, this, [self, box, allow, id, answered] {
    if (*answered || !self) return;
    *answered = true;
    self->engine_->send({{"t", "answer"}, {"id", id}, {"allow", box->clickedButton() == allow}});
  });
  QPointer<QMessageBox> guard(box);
  parts_.clock.after(appLimits::questionFor, box, [guard, deny, answered] {
    if (*answered || !guard) return;
    deny->click();
  });
  box->open();
  placeSheet(box);
  // The sheet stays inside the work area as it changes.
  if (QScreen* s = QGuiApplication::primaryScreen())
    connect(s, &QScreen::availableGeometryChanged, box, [this, box] { placeSheet(box); });
}

void App::placeSheet(QWidget* sheet) {
  QScreen* s = QGuiApplication::primaryScreen();
  if (!s) return;
  sheet->adjustSize();
  const QRect area = s->availableGeometry();
  const QRect owner = window_->geometry();
  const QSize size = sheet->frameGeometry().size();
  // Under the window's title bar, centred on it, as a sheet comes down; never outside the area.
  int x = owner.x() + (owner.width() - size.width()) / 2;
  int y = owner.y();
  x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - size.width()));
  y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - size.height()));
  sheet->move(x, y);
}

QList<QMessageBox*> App::questions() const { return window_->findChildren<QMessageBox*>("question"); }

void App::startCloseCount() {
  closeAt_ = parts_.clock.now() + appLimits::closeAfterSession;
  keepButton_->show();
  ++tickGeneration_;
  tick();
}

void App::tick() {
  if (!closeAt_ || inSession_) return;
  const auto left = *closeAt_ - parts_.clock.now();
  const qint64 r = (left.count() + 999) / 1000;  // whole seconds, rounded up
  if (r < 1) return quit();
  keepButton_->setText(QString("Keep this window open (closes in %1 s)").arg(r));
  parts_.clock.after(appLimits::tickEvery, this, [this, generation = tickGeneration_] {
    if (generation == tickGeneration_) tick();
  });
}

void App::keepOpen() {
  closeAt_.reset();
  keepButton_->hide();
  status_->setText("Waiting. Your technician can connect again with the same code.");
}

void App::endOrClose() {
  if (inSession_)
    engine_->send({{"t", "end"}});
  else
    quit();
}

void App::agentExited() {
  if (quitting_) return finishQuit();
  bar_.hide();
  status_->setText("VelloSOS has stopped. Close this window and open it again, or call " + phone + ".");
  code_->setText(noCode);
}

void App::willTerminate() {
  bar_.hide();
  engine_->stop();
}

}  // namespace vellosos
