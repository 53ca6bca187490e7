// The X11 side: the agent captures and injects through the X server named by DISPLAY, so the app
// asks the same server. X grants both to every client that may connect, so there is nobody to ask.
#include "sosapp/system.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QProcess>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace vellosos {

namespace {

class X11Permissions final : public Permissions {
 public:
  ~X11Permissions() override {
    if (conn_) xcb_disconnect(conn_);
  }

  bool allowed(Perm p) override {
    if (!connect()) return false;
    if (p == Perm::screen) {
      xcb_get_image_cookie_t c = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, 0, 0, 1, 1, ~0u);
      xcb_generic_error_t* err = nullptr;
      xcb_get_image_reply_t* reply = xcb_get_image_reply(conn_, c, &err);
      bool ok = reply != nullptr;
      std::free(reply);
      std::free(err);
      return ok;
    }
    const char name[] = "XTEST";
    xcb_query_extension_cookie_t c = xcb_query_extension(conn_, std::strlen(name), name);
    xcb_query_extension_reply_t* reply = xcb_query_extension_reply(conn_, c, nullptr);
    bool ok = reply && reply->present;
    std::free(reply);
    return ok;
  }

  void request(Perm) override {}

 private:
  // One connection, made again after the server went away.
  bool connect() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    if (conn_) xcb_disconnect(conn_);
    int screen = 0;
    conn_ = xcb_connect(nullptr, &screen);
    if (xcb_connection_has_error(conn_)) return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem; i++) xcb_screen_next(&it);
    if (!it.rem) return false;
    root_ = it.data->root;
    return true;
  }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
};

class DesktopWorkspace final : public Workspace {
 public:
  void openUrl(const QUrl& url) override { QDesktopServices::openUrl(url); }
  void openNewInstance(std::function<void()> done) override {
    QProcess::startDetached(QCoreApplication::applicationFilePath(), {});
    QTimer::singleShot(0, qApp, std::move(done));
  }
};

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

void clientMessage(xcb_connection_t* c, xcb_window_t root, xcb_window_t w, xcb_atom_t type, uint32_t d0, uint32_t d1,
                   uint32_t d2) {
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = type;
  ev.data.data32[0] = d0;
  ev.data.data32[1] = d1;
  ev.data.data32[2] = d2;
  ev.data.data32[3] = 1;  // from a normal application
  xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
}

}  // namespace

std::unique_ptr<Permissions> systemPermissions() { return std::make_unique<X11Permissions>(); }
std::unique_ptr<Workspace> systemWorkspace() { return std::make_unique<DesktopWorkspace>(); }

void keepOnAllDesktops(QWidget* window) {
  if (QGuiApplication::platformName() != "xcb" || !window->windowHandle()) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* c = x11 ? x11->connection() : nullptr;
  if (!c) return;
  auto w = xcb_window_t(window->winId());
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
  constexpr uint32_t allDesktops = 0xFFFFFFFF, add = 1;
  clientMessage(c, root, w, atom(c, "_NET_WM_DESKTOP"), allDesktops, 0, 0);
  clientMessage(c, root, w, atom(c, "_NET_WM_STATE"), add, atom(c, "_NET_WM_STATE_STICKY"), atom(c, "_NET_WM_STATE_ABOVE"));
  xcb_flush(c);
}

}  // namespace vellosos
