// The look shared by the app's window and bar: colours, fonts in points as the Mac measures them
// (one point is one logical pixel), and the small layout helpers the pages are built from.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QWidget>

#include <initializer_list>

class QPushButton;

namespace vellosos {

namespace colors {
inline const QColor blue{8, 106, 216};   // the support code
inline const QColor red{196, 30, 30};    // connected, and the session bar
inline const QColor green{22, 150, 80};  // granted permissions
inline const QColor orange{255, 149, 0};
}  // namespace colors

// Font weights as the pages name them.
enum class Weight { regular, medium, semibold, bold };

// The system font at `points` logical pixels.
QFont systemFont(qreal points, Weight weight = Weight::regular);
// The label colour of the current palette, and its secondary form.
QColor labelColor();
QColor secondaryLabelColor();

// A wrapping label that cannot be selected.
QLabel* label(const QString& text, qreal points = 13, Weight weight = Weight::regular, QColor color = {});
void setLabelColor(QLabel* label, const QColor& color);

// A widget holding `views` top to bottom, aligned at the leading edge.
QWidget* vstack(std::initializer_list<QWidget*> views, int spacing = 10);
// A widget holding `views` left to right, centred vertically.
QWidget* hstack(std::initializer_list<QWidget*> views, int spacing = 8);

// Return (and Enter) press `target` while `page` is in the window; it is drawn as the default.
void returnPresses(QWidget* page, QPushButton* target);

// A filled box with rounded corners.
class RoundedBox : public QWidget {
 public:
  RoundedBox(QColor fill, qreal radius, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  qreal radius_;
};

// One line of text, cut with an ellipsis at the end when it is too long for its width.
class ElidedLabel : public QWidget {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setText(const QString& text);
  QString text() const { return text_; }
  // What is drawn at the current width.
  QString shownText() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

}  // namespace vellosos
