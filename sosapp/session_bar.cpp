#include "sosapp/session_bar.h"

#include "sosapp/system.h"
#include "sosapp/ui.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>

namespace vellosos {

namespace {

class BarPanel final : public RoundedBox {
 public:
  BarPanel() : RoundedBox(colors::red, barLayout::radius) {
    // A tool window above the others that never takes the focus: clicking it leaves the person's
    // app in front.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("sessionBar");
    setWindowTitle("VelloSOS");
  }

 protected:
  // Desktops without a compositor cannot show a clear background: the rounded corners are cut
  // out of the window instead.
  void resizeEvent(QResizeEvent*) override {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), barLayout::radius, barLayout::radius);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
  }
};

}  // namespace

SessionBar::SessionBar() {
  auto follow = [this](QScreen* s) {
    connect(s, &QScreen::availableGeometryChanged, this, &SessionBar::place);
    connect(s, &QScreen::geometryChanged, this, &SessionBar::place);
  };
  for (QScreen* s : QGuiApplication::screens()) follow(s);
  connect(qGuiApp, &QGuiApplication::screenAdded, this, follow);
  connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &SessionBar::place);
}

SessionBar::~SessionBar() { hide(); }

void SessionBar::show(const QString& text) {
  hide();
  if (!QGuiApplication::primaryScreen()) return;

  auto* panel = new BarPanel;
  auto* row = new QHBoxLayout(panel);
  row->setContentsMargins(barLayout::leftInset, 0, barLayout::rightInset, 0);
  row->setSpacing(barLayout::spacing);
  auto* label = new ElidedLabel;
  label->setObjectName("barText");
  label->setFont(systemFont(barLayout::textPoints, Weight::semibold));
  QPalette p = label->palette();
  p.setColor(QPalette::WindowText, Qt::white);
  label->setPalette(p);
  label->setText(text);
  auto* button = new QPushButton("End session");
  button->setObjectName("barEnd");
  button->setFocusPolicy(Qt::NoFocus);
  connect(button, &QPushButton::clicked, this, &SessionBar::end);
  // The label takes the room that is left, so a long name is cut and the button stays whole.
  row->addWidget(label, 1, Qt::AlignVCenter);
  row->addWidget(button, 0, Qt::AlignVCenter);

  panel_ = panel;
  place();
  panel->show();
  panel->raise();
  keepOnAllDesktops(panel);
}

void SessionBar::hide() {
  if (!panel_) return;
  QWidget* p = panel_;
  panel_ = nullptr;
  p->close();  // deletes it
}

void SessionBar::end() {
  if (onEnd) onEnd();
}

void SessionBar::place() {
  if (!panel_) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  panel_->setGeometry(area.x() + area.width() / 2 - barLayout::width / 2, area.y() + barLayout::top, barLayout::width,
                      barLayout::height);
}

}  // namespace vellosos
