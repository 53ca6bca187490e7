// The red bar at the top centre of the main screen while a technician is connected: says who is
// connected and ends the session with one click, whatever window is in front.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

namespace vellosos {

namespace barLayout {
inline constexpr int width = 560, height = 38;  // points
inline constexpr int top = 4;                   // below the top of the screen's work area
inline constexpr int radius = 8;
inline constexpr int leftInset = 14, rightInset = 8, spacing = 8;
inline constexpr qreal textPoints = 13;
}  // namespace barLayout

class SessionBar final : public QObject {
 public:
  SessionBar();
  ~SessionBar() override;

  // What "End session" does.
  std::function<void()> onEnd;

  // Puts the bar on screen with `text`, replacing a bar that is shown.
  void show(const QString& text);
  // Removes the bar; nothing happens when there is none.
  void hide();
  // The button's action.
  void end();

  // The bar while it is on screen, else null.
  QWidget* panel() const { return panel_; }

 private:
  void place();

  QPointer<QWidget> panel_;
};

}  // namespace vellosos
