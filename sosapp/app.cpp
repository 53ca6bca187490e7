// The app's shell (start, window, page frame, header, quitting) and the permission page.
#include "sosapp/app.h"

#include "sosapp/ui.h"

#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace vellosos {

namespace {

constexpr const char* settingsURL = "x-apple.systempreferences:com.apple.preference.security?";

// The window: closing it quits the app.
class Window final : public QWidget {
 public:
  explicit Window(std::function<void()> closed) : closed_(std::move(closed)) {
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowStaysOnTopHint);
    setObjectName("window");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    // The window is as tall as its page needs, and never less than its first height.
    box->setSizeConstraint(QLayout::SetFixedSize);
  }

 protected:
  void closeEvent(QCloseEvent* e) override {
    e->ignore();
    closed_();
  }

 private:
  std::function<void()> closed_;
};

QPushButton* button(const QString& title, const char* name) {
  auto* b = new QPushButton(title);
  b->setObjectName(name);
  return b;
}

// Return presses `target` while `page` is shown.
void returnPresses(QWidget* page, QPushButton* target) {
  target->setDefault(true);
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* s = new QShortcut(QKeySequence(key), page);
    s->setContext(Qt::WindowShortcut);
    QObject::connect(s, &QShortcut::activated, target, &QPushButton::click);
  }
}

}  // namespace

App::App(AppParts parts)
    : parts_(std::move(parts)),
      window_(std::make_unique<Window>([this] { quit(); })),
      engine_(std::make_unique<Engine>(parts_.bundle, parts_.invite, parts_.clock)),
      screenList_(screenList(parts_.os)) {
  window_->setWindowTitle("VelloSOS");
  QIcon icon(QDir(parts_.bundle).filePath("Contents/Resources/VelloSOS.png"));
  if (!icon.isNull()) window_->setWindowIcon(icon);
}

App::~App() {
  bar_.onEnd = nullptr;
  engine_->onMessage = nullptr;
  engine_->onExit = nullptr;
}

QWidget* App::window() const { return window_.get(); }

void App::launched() {
  if (allowed(Perm::screen) && allowed(Perm::input))
    showCode();
  else
    showPermissions();
  // Centred in the main screen's work area.
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    window_->adjustSize();
    QRect area = s->availableGeometry();
    QSize size = window_->frameGeometry().size();
    window_->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
  }
  window_->show();
  window_->raise();
  window_->activateWindow();
  bar_.onEnd = [this] { engine_->send({{"t", "end"}}); };
}

void App::quit() {
  if (quitting_) return;
  quitting_ = true;
  timerOn_ = false;
  window_->hide();
  for (QMessageBox* q : questions()) q->hide();
  willTerminate();
  if (!engine_->running()) return finishQuit();
  // The agent ends its run when its input closes; the program ends once it has, or when it still
  // lingers a while after its terminate (it is killed then).
  parts_.clock.after(engineLimits::terminateAfter + appLimits::quitGrace, this, [this] { finishQuit(); });
}

void App::finishQuit() {
  if (exited_) return;
  exited_ = true;
  if (parts_.exit) parts_.exit();
}

QWidget* App::header() {
  const bool dark = window_->palette().color(QPalette::Window).lightness() < 128;
  const QString resources = QDir(parts_.bundle).filePath("Contents/Resources/");
  QIcon logo(resources + (dark ? "sos-logo-dark.png" : "sos-logo.png"));
  if (logo.isNull()) logo = window_->windowIcon();
  auto* image = new QLabel;
  image->setObjectName("logo");
  image->setFixedSize(145, 56);
  image->setAlignment(Qt::AlignCenter);
  if (!logo.isNull()) {
    const qreal dpr = window_->devicePixelRatioF();
    QSize full = logo.actualSize(QSize(4096, 4096));
    QSize fit = full.scaled(QSize(145, 56), Qt::KeepAspectRatio);
    QPixmap pix = logo.pixmap(full).scaled(fit * dpr, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    pix.setDevicePixelRatio(dpr);
    image->setPixmap(pix);
  }
  auto* line = label("One-time remote help from Vellmor. Nothing is installed.", 12, Weight::regular,
                     secondaryLabelColor());
  line->setAlignment(Qt::AlignHCenter);
  auto* head = new QWidget;
  auto* box = new QVBoxLayout(head);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(6);
  box->addWidget(image, 0, Qt::AlignHCenter);
  box->addWidget(line);  // the full width, so that it wraps only when it must
  return head;
}

void App::setPage(QWidget* page) {
  auto* container = new QWidget;
  container->setObjectName("page");
  auto* box = new QVBoxLayout(container);
  box->setContentsMargins(pageLayout::side, pageLayout::top, pageLayout::side, pageLayout::bottom);
  box->addWidget(page);
  box->addStretch(1);
  container->setFixedWidth(pageLayout::windowWidth);
  container->setMinimumHeight(pageLayout::windowHeight);
  QLayout* layout = window_->layout();
  while (QLayoutItem* old = layout->takeAt(0)) {
    delete old->widget();
    delete old;
  }
  layout->addWidget(container);
}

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
