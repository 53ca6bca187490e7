// The permission page: explains the two permissions step by step, opens the right settings pane,
// and polls once a second until both are there (or the person goes on without input).
#include "sosapp/app.h"

#include "sosapp/ui.h"

#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace vellosos {

namespace {

constexpr const char* settingsURL = "x-apple.systempreferences:com.apple.preference.security?";

QPushButton* button(const QString& title, const char* name) {
  auto* b = new QPushButton(title);
  b->setObjectName(name);
  return b;
}

}  // namespace

bool App::allowed(Perm p) { return parts_.permissions.allowed(p); }

std::optional<Perm> App::current() {
  if (!allowed(Perm::screen)) return Perm::screen;
  if (allowed(Perm::input) || skippedInput_) return std::nullopt;
  return Perm::input;
}

QString App::steps(Perm p) const {
  if (p == Perm::screen)
    return QStringLiteral(
               "1.  Click “Open System Settings” below. If your Mac first shows a box saying VelloSOS would like to "
               "record this screen, click “Open System Settings” in that box.\n2.  System Settings opens at Privacy & "
               "Security › ") +
           screenList_ +
           QStringLiteral(
               ".\n3.  Find “VelloSOS” in the list and turn its switch on. Not in the list? Click “+” under the list, "
               "choose VelloSOS (in Downloads) and click Open.\n4.  If your Mac asks, enter your Mac password or use "
               "Touch ID.\n5.  When your Mac says VelloSOS must quit and reopen, click “Quit & Reopen”. VelloSOS opens "
               "again by itself and remembers this step.");
  return QStringLiteral(
      "1.  Click “Open System Settings” below. If your Mac first shows a box about Accessibility, click “Open System "
      "Settings” in that box.\n2.  System Settings opens at Privacy & Security › Accessibility.\n3.  Find “VelloSOS” in "
      "the list and turn its switch on. Not in the list? Click “+” under the list, choose VelloSOS (in Downloads) and "
      "click Open.\n4.  If your Mac asks, enter your Mac password or use Touch ID.\n5.  Come back to this window. It "
      "sees the change by itself within a second.");
}

void App::showPermissions() {
  progress_ = new QProgressBar;
  progress_->setObjectName("progress");
  progress_->setRange(0, 2);
  progress_->setTextVisible(false);
  progress_->setFixedWidth(pageLayout::inner);
  progressText_ = label("", 12, Weight::regular, secondaryLabelColor());
  progressText_->setObjectName("progressText");
  screenRow_ = label("", 13, Weight::medium);
  screenRow_->setObjectName("screenRow");
  inputRow_ = label("", 13, Weight::medium);
  inputRow_->setObjectName("inputRow");
  stepTitle_ = label("", 14, Weight::semibold);
  stepTitle_->setObjectName("stepTitle");
  stepText_ = label("", 12.5);
  stepText_->setObjectName("stepText");
  openButton_ = button("Open System Settings", "openButton");
  reopenButton_ = button("Reopen VelloSOS", "reopenButton");
  skipButton_ = button("Continue without mouse and keyboard", "skipButton");
  connect(openButton_, &QPushButton::clicked, this, &App::openSettings);
  connect(reopenButton_, &QPushButton::clicked, this, &App::reopen);
  connect(skipButton_, &QPushButton::clicked, this, &App::skipInput);

  auto* stepBox = new RoundedBox(window_->palette().color(QPalette::Base), 8);
  stepBox->setObjectName("stepBox");
  stepBox->setFixedWidth(pageLayout::inner);
  auto* inside = new QVBoxLayout(stepBox);
  inside->setContentsMargins(12, 12, 12, 12);
  inside->setSpacing(8);
  inside->addWidget(stepTitle_);
  inside->addWidget(stepText_);

  auto* never = label(vellosos::never, 11.5, Weight::regular, secondaryLabelColor());
  auto* page = vstack({header(),
                       label("Before your technician can help, your Mac asks you to allow two things, once.", 13),
                       progress_, progressText_, screenRow_, inputRow_, stepBox, hstack({openButton_, reopenButton_}, 8),
                       hstack({skipButton_}), never},
                      12);
  returnPresses(page, openButton_);
  setPage(page);
  refresh();
  if (onCodePage_) return;  // refresh found both granted
  timerOn_ = true;
  schedulePoll();
}

void App::schedulePoll() {
  const int generation = ++pollGeneration_;
  parts_.clock.after(appLimits::pollEvery, this, [this, generation] {
    if (!timerOn_ || generation != pollGeneration_) return;
    refresh();
    if (timerOn_) schedulePoll();
  });
}

void App::refresh() {
  if (onCodePage_) return;
  const bool s = allowed(Perm::screen), a = allowed(Perm::input);
  const int n = int(s) + int(a);
  progress_->setValue(n);
  progressText_->setText(QString("%1 of 2 allowed · %2%").arg(n).arg(n * 50));
  auto row = [](QLabel* l, bool ok, const QString& what) {
    l->setText((ok ? QStringLiteral("✓  ") : QStringLiteral("○  ")) + what + (ok ? " (allowed)" : ""));
    setLabelColor(l, ok ? colors::green : QColor());
  };
  row(screenRow_, s, "Screen Recording: lets your technician see your screen");
  row(inputRow_, a, "Accessibility: lets your technician use your mouse and keyboard");

  const bool screenNow = allowed(Perm::screen);
  if (screenNow && (a || skippedInput_)) {
    timerOn_ = false;
    ++pollGeneration_;
    showCode();
    return;
  }
  if (!screenNow) {
    stepTitle_->setText("Step 1 of 2: allow Screen Recording");
    stepText_->setText(steps(Perm::screen));
  } else {
    stepTitle_->setText("Step 2 of 2: allow Accessibility");
    stepText_->setText(steps(Perm::input));
  }
  reopenButton_->setVisible(!screenNow && asked_.contains(Perm::screen));
  skipButton_->setVisible(screenNow);
}

void App::openSettings() {
  if (onCodePage_) return;
  Perm p = Perm::screen;
  if (allowed(Perm::screen)) {
    if (allowed(Perm::input) || skippedInput_) return;
    p = Perm::input;
  }
  if (!asked_.contains(p)) {
    asked_.insert(p);
    parts_.permissions.request(p);
  }
  parts_.workspace.openUrl(
      QUrl(QString(settingsURL) + (p == Perm::input ? "Privacy_Accessibility" : "Privacy_ScreenCapture")));
  refresh();
}

void App::reopen() {
  QPointer<App> self(this);
  parts_.workspace.openNewInstance([self] {
    if (self) self->quit();
  });
}

void App::skipInput() {
  skippedInput_ = true;
  refresh();
}

}  // namespace vellosos
