// Keeping the drawing layer's laser dot out of the captured picture. The capture reads the root
// window, which shows every window; so the laser's window names itself in a property of the root,
// and the capture paints the laser's square over with what the same place showed in the last
// picture read without it. The person sees the dot; the technician sees, in its square, the screen
// as it last was there (the technician has a dot of their own in the viewer).
#pragma once

#include <X11/Xlib.h>

#include <array>
#include <optional>

namespace vlm::x11 {

// The root window's property (a WINDOW) that names the laser's window; the laser's window holds
// the same property naming itself, so that a name left behind by a killed overlay, or taken over by
// another window, is not believed.
inline constexpr const char* laserProperty = "_VELLMOR_LASER";

// Called by the overlay with its laser's window, and when it goes.
void publishLaser(Display* dpy, Window laser);
void withdrawLaser(Display* dpy, Window laser);

// One capture's view of the laser. Made before the capture reads the screen (with the layer's
// lock held); clean() then takes each image as it is read.
class laserScrub {
 public:
  explicit laserScrub(Display* dpy);
  // `img` is the root's area at (rx, ry), read for display slot `slot`: where the laser was while
  // it was read is painted over from the last picture of that slot, and the result is kept as the
  // slot's picture for the next time. Does nothing while no laser exists.
  void clean(int slot, XImage* img, int rx, int ry);
  // Whether a laser exists, shown or not.
  bool active() const { return laser_ != 0; }

  struct square {
    int x, y, w, h;
  };

 private:
  std::optional<square> where();
  Display* dpy_;
  Window laser_ = 0;
  std::optional<square> before_;
};

}  // namespace vlm::x11
