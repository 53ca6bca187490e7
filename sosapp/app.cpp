// The app's shell: start, window, page frame, header, quitting.
#include "sosapp/app.h"

#include "sosapp/ui.h"

#include <QCloseEvent>
#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QMessageBox>
#include <QScreen>
#include <QVBoxLayout>

namespace vellosos {

namespace {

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

}  // namespace vellosos
