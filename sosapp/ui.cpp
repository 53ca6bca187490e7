#include "sosapp/ui.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QVBoxLayout>

namespace vellosos {

QFont systemFont(qreal points, Weight weight) {
  QFont f = QApplication::font();
  // Qt sizes fonts in typographic points at the screen's logical resolution; a Mac point is one
  // logical pixel.
  qreal dpi = 96;
  if (QScreen* s = QGuiApplication::primaryScreen()) dpi = s->logicalDotsPerInchY();
  f.setPointSizeF(points * 72.0 / dpi);
  switch (weight) {
    case Weight::regular: f.setWeight(QFont::Normal); break;
    case Weight::medium: f.setWeight(QFont::Medium); break;
    case Weight::semibold: f.setWeight(QFont::DemiBold); break;
    case Weight::bold: f.setWeight(QFont::Bold); break;
  }
  return f;
}

QColor labelColor() { return QApplication::palette().color(QPalette::WindowText); }

QColor secondaryLabelColor() {
  QColor c = labelColor();
  c.setAlphaF(0.55);
  return c;
}

void setLabelColor(QLabel* l, const QColor& color) {
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, color.isValid() ? color : labelColor());
  l->setPalette(p);
}

QLabel* label(const QString& text, qreal points, Weight weight, QColor color) {
  auto* l = new QLabel(text);
  l->setWordWrap(true);
  l->setTextFormat(Qt::PlainText);
  l->setTextInteractionFlags(Qt::NoTextInteraction);
  l->setFont(systemFont(points, weight));
  setLabelColor(l, color);
  return l;
}

QWidget* vstack(std::initializer_list<QWidget*> views, int spacing) {
  auto* w = new QWidget;
  auto* box = new QVBoxLayout(w);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(spacing);
  for (QWidget* v : views) box->addWidget(v);
  return w;
}

QWidget* hstack(std::initializer_list<QWidget*> views, int spacing) {
  auto* w = new QWidget;
  auto* box = new QHBoxLayout(w);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(spacing);
  for (QWidget* v : views) box->addWidget(v, 0, Qt::AlignVCenter);
  box->addStretch(1);
  return w;
}

void returnPresses(QWidget* page, QPushButton* target) {
  target->setDefault(true);
  for (int key : {Qt::Key_Return, Qt::Key_Enter}) {
    auto* s = new QShortcut(QKeySequence(key), page);
    s->setContext(Qt::WindowShortcut);
    QObject::connect(s, &QShortcut::activated, target, &QPushButton::click);
  }
}

RoundedBox::RoundedBox(QColor fill, qreal radius, QWidget* parent) : QWidget(parent), fill_(fill), radius_(radius) {}

void RoundedBox::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}

ElidedLabel::ElidedLabel(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}

QString ElidedLabel::shownText() const { return fontMetrics().elidedText(text_, Qt::ElideRight, width()); }

QSize ElidedLabel::sizeHint() const { return {fontMetrics().horizontalAdvance(text_), fontMetrics().height()}; }

QSize ElidedLabel::minimumSizeHint() const { return {0, fontMetrics().height()}; }

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
}

}  // namespace vellosos
