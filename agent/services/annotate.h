// The technician's drawing on the person's screen: "ann" messages go to a drawing layer over the
// shared display. The layer is a `mac-ui overlay` process fed one JSON line per command; it is
// started by the first command that needs it and ends with "off", a change of the shared display,
// or the session's end, taking its strokes, whiteboard and laser with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/lib/process.h"
#include "agent/lib/tasks.h"
#include "agent/services/service.h"

namespace vlm {

// One drawing command, as the viewer sends it and as it goes on to the layer (every key written).
struct annCmd {
  std::string op;         // "pts", "undo", "clear", "board", "laser" or "off"
  std::int64_t id = 0;    // the stroke ("pts")
  std::vector<double> p;  // x0, y0, x1, y1, ... as shares of the area from its top left ("pts")
  std::string c;          // "#rrggbb" ("pts", a stroke's first)
  double w = 0;           // width as a share of the area's height ("pts", a stroke's first)
  double x = 0, y = 0;    // the laser, shares of the area; x below 0 hides it ("laser")
  bool on = false;        // the whiteboard ("board")
};
constexpr auto jsonFields(const annCmd*) {
  using json::field;
  return std::tuple{field("op", &annCmd::op), field("id", &annCmd::id), field("p", &annCmd::p),
                    field("c", &annCmd::c),   field("w", &annCmd::w),   field("x", &annCmd::x),
                    field("y", &annCmd::y),   field("on", &annCmd::on)};
}

// The area the layer covers: points, origin at the main display's top left.
struct annBox {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const annBox&) const = default;
};

// A drawing layer over one area.
class annLayer {
 public:
  virtual ~annLayer() = default;
  // Passes one command on; a layer that has gone drops it without a word.
  virtual void apply(const annCmd& cmd) = 0;
  // Ends the layer and everything drawn on it.
  virtual void close() = 0;
};

// Opens a layer over an area.
using annOpener = std::function<Result<std::unique_ptr<annLayer>>(const annBox& area)>;

// This computer's layer: one `mac-ui overlay` process (started by `cmd` with its standard input
// piped to it), reaped on a task of its own.
class macAnn final : public annLayer {
 public:
  // Its wait runs under `parent`.
  static Result<std::unique_ptr<annLayer>> open(const Context& parent, ProcessSpec cmd);
  ~macAnn() override;
  void apply(const annCmd& cmd) override;
  void close() override;

 private:
  macAnn() = default;
  std::mutex mu_;  // guards in_ and the writes to it
  Fd in_;          // the overlay's standard input; invalid once closed or broken
  Canceler stop_;  // ends the wait, which kills the overlay
  std::unique_ptr<TaskGroup> waiting_;  // last: its task holds the process
};

// The layer of `mac-ui overlay x y w h`, started by `uiCommand` with those arguments, its wait
// under `parent`.
annOpener openAnnLayer(const Context& parent, std::function<ProcessSpec(const std::vector<std::string>& args)> uiCommand);

class annSession final : public sessionService {
 public:
  // `area` says which area the shared display covers now (none while unknown); `open` opens layers.
  annSession(std::function<std::optional<annBox>()> area, annOpener open);
  ~annSession() override;

  std::vector<serviceRoute> routes() const override { return {{"ann", true, false}}; }
  void receive(const inputEvent&, std::string_view message, msgFrom) override { handle(message); }
  void announce(capsLevels& levels) const override { levels.ann = 1; }
  void close() override { end(); }

  // One whole "ann" message; undecodable ones are ignored.
  void handle(std::string_view message);
  // Closes the layer.
  void end();

 private:
  std::function<std::optional<annBox>()> area_;
  annOpener open_;
  std::mutex mu_;  // guards layer_ and at_; held while a command goes to the layer
  std::unique_ptr<annLayer> layer_;
  annBox at_;
};

}  // namespace vlm
