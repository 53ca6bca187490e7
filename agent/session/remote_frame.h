// The framer: turns captured pictures into picture-tile messages that bring the viewer's copy up
// to date, within a byte budget that follows the measured throughput. Beside it the screen loop's
// small companions: the sharpener (crisp tiles over blurry video), the trail of changed areas under
// video, and the step statistics. None of these does I/O: the framer hands each message to the
// caller's sink, and time comes in as arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "agent/lib/error.h"
#include "agent/lib/json.h"
#include "agent/session/protocol.h"
#include "agent/session/remote_quality.h"
#include "agent/session/screen.h"

namespace vlm {

namespace framing {
constexpr int tileSize = 256;           // pixels on a side of a grid tile
constexpr int boxGrid = 8;              // pixels: changed rectangles are aligned to this grid
constexpr int mergeMax = 4;             // tiles merged into one message at most
// The same for full-colour tiles: deflate looks 32 KiB back, which in rows of a wider group
// reaches too few lines above to find the text repeated there (desktop frames: 13 % fewer bytes
// than with 4, scrolling ones 1 %).
constexpr int mergeMaxFullColour = 2;
// Pixel rows of the strips a full-colour group is looked at in: strips of at most 256 colours go
// out paletted (a third of the bytes to deflate and far fewer sent: anti-aliased text in a few
// colours has a few hundred shades in a tile but fewer in a line of it), the others stay together.
constexpr int stripHeight = 32;
constexpr std::int64_t budgetStart = 196'608;  // bytes a frame may take before it is cut, at first
constexpr std::int64_t budgetMin = 24'576;     // bytes, the smallest budget
constexpr std::int64_t budgetMax = 4'194'304;  // bytes, the largest budget
constexpr double budgetShare = 0.8;            // of the measured rate (bytes a second)
constexpr std::int64_t smallFrame = 16'384;  // bytes: acknowledged frames below this say nothing about throughput
constexpr auto queueingMin = std::chrono::milliseconds(20);
constexpr double rateKeep = 0.6;  // smoothing of the rate: share of the old value
constexpr std::uint8_t tileKindByte = 1;
}  // namespace framing

using frameDuration = std::chrono::steady_clock::duration;
using frameTime = std::chrono::steady_clock::time_point;

// The changed rectangle of `tile` between two pictures of the same size, on the 8-pixel grid and
// clipped to the tile; empty when nothing differs.
pixelRect diffBox(const rgbaPicture& now, const rgbaPicture& old, pixelRect tile);

// The kind of a changed rectangle from its colours: 0 up to 256, 1 up to 4,096, 2 above.
int tileKind(const rgbaPicture& p, pixelRect r);

class framer {
 public:
  // Takes one complete tile message; an error stops the frame.
  using sink = std::function<Error(std::span<const std::uint8_t>)>;

  struct result {
    int tiles = 0;
    std::int64_t bytes = 0;
    Error err;
  };

  // With `threads` above 1 the groups of a frame are encoded on that many threads; the messages,
  // their order and where the budget cuts a frame stay exactly those of one thread.
  explicit framer(int threads = 1);
  ~framer();
  framer(const framer&) = delete;
  framer& operator=(const framer&) = delete;

  // Sends the tiles of `p` that differ from the viewer's copy, starting in the row where the last
  // cut frame stopped, until the budget is spent.
  result frame(const rgbaPicture& p, const pictureOpts& opts, const sink& send);
  // A frame of `bytes` was acknowledged `roundTrip` after it started.
  void acked(std::int64_t bytes, frameDuration roundTrip);
  // Sends every tile that `r` touches again at the next frame.
  void blur(pixelRect r);
  void forget();
  void reset();
  void stuck();
  bool wantsAll() const { return !hasPrev_; }
  // The viewer has all of the last picture: no cut frame to finish, no tile forced. A frame of an
  // unchanged picture would then send nothing.
  bool settled() const;
  // The viewer's copy is now `p`, which went out as video.
  void sentAsVideo(const rgbaPicture& p);
  // A budget chosen by the caller (the sharpener's share of the main framer's).
  void setBudget(std::int64_t bytes) { budget_ = bytes; }

  std::int64_t budget() const { return budget_; }
  double rate() const { return rate_; }
  frameDuration base() const { return base_; }
  bool cut() const { return cut_; }
  int startRow() const { return startRow_; }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  bool forced(int col, int row) const { return force_[std::size_t(row) * cols_ + col] != 0; }

 private:
  struct group {
    int row = 0, col0 = 0, col1 = 0;  // tiles col0 to col1 - 1 of the row
    pixelRect rect;
    bool strips = false;  // one of a full-colour group's strips: its colours are counted again
    bool last = true;     // the last message of its tiles: they are the viewer's once it is sent
    bool follows = false;  // a later strip of the tiles before it: no frame is cut before it
    const palettedPicture* paletted = nullptr;  // strips of at most 256 colours: their paletted form
  };
  // What planning found in one tile: its changed rectangle and that rectangle's colours, counted
  // to the tile limit, kept so that a group's count is made from its tiles' (not again).
  struct tilePlan {
    pixelRect box;
    int colours = 0;
    palettedPicture paletted;          // with at most 256 colours
    std::vector<std::uint32_t> found;  // the colours, unless there were too many
  };
  struct pool;

  void grid(const rgbaPicture& p);
  pixelRect tileRect(const rgbaPicture& p, int col, int row) const;
  tilePlan& plan(int col, int row) { return plans_[std::size_t(row) * cols_ + col]; }
  const tilePlan& plan(int col, int row) const { return plans_[std::size_t(row) * cols_ + col]; }
  // The picture rows of a tile row that differ from the copy (none when every tile is forced).
  void rowDiffs(const rgbaPicture& p, int row, std::vector<int>& differing) const;
  void planTile(const rgbaPicture& p, int col, int row, const std::vector<int>& differing);
  // Appends the row's groups of changed tiles.
  void groupRow(const rgbaPicture& p, int row, std::vector<group>& out);
  // Appends full-colour group `g` as its strips, those of one kind that follow each other together.
  void splitStrips(const rgbaPicture& p, const group& g, std::vector<group>& out);
  // The group's colours from its tiles' counts, when they tell them.
  std::optional<knownColours> groupColours(const group& g, palettedPicture& scratch) const;
  // The group's area is now the viewer's: copied into prev, its tiles no longer forced.
  void done(const rgbaPicture& p, const group& g);
  void copyBack(const rgbaPicture& p, const group& g);
  void message(std::vector<std::uint8_t>& buf, const rgbaPicture& p, const group& g, const pictureOpts& opts,
               bool& ok) const;
  result frameOne(const rgbaPicture& p, const pictureOpts& opts, const sink& send);
  result frameParallel(const rgbaPicture& p, const pictureOpts& opts, const sink& send);

  rgbaPicture prev_;
  bool hasPrev_ = false;
  std::vector<std::uint8_t> force_;
  int cols_ = 0, rows_ = 0;
  int startRow_ = 0;
  std::int64_t budget_ = framing::budgetStart;
  double rate_ = 0;
  frameDuration base_{};
  std::vector<tilePlan> plans_;
  std::vector<std::uint8_t> buf_;
  bool cut_ = false;

  int threads_;
  std::unique_ptr<pool> pool_;
  std::vector<group> groups_;
  // Per tile row, so that rows are grouped on several threads: the paletted strips of this
  // frame's groups, how many of them are in use, and the groups themselves.
  std::vector<std::deque<palettedPicture>> strips_;
  std::vector<std::size_t> stripsUsed_;
  std::vector<std::vector<group>> rowGroups_;
  std::vector<std::vector<int>> differing_;
  std::vector<std::vector<std::uint8_t>> bufs_;
};

// Decides when crisp tiles replace the blur of video on a picture that stands still or changes
// little.
class sharpener {
 public:
  framer tiles;

  // The bounding box of what changed since the last picture; all of `p` when there is none.
  pixelRect changed(const rgbaPicture& p) const;
  // `p` went out as video at `now`.
  void moved(const rgbaPicture& p, frameTime now);
  bool due(frameTime now) const;
  static bool small(pixelRect area, pixelRect whole);
  // A sharpening frame went out; one that was not cut finishes the sharpening.
  void sent(bool cut);

 private:
  rgbaPicture last_;
  bool hasLast_ = false;
  frameTime at_{};
  bool done_ = false;
};

// The changed areas of the last few video frames, which sharpening must send again.
class dirtyTrail {
 public:
  void add(pixelRect r) { trail_.push_back(r); }
  pixelRect sent(pixelRect whole);

 private:
  std::vector<pixelRect> trail_;
};

// The "pstats" message.
struct pstatsMsg {
  std::string type = "pstats";
  double secs = 0;
  std::int64_t looks = 0;
  std::int64_t frames = 0;
  double fps = 0;
  double kbs = 0;
  double cap_ms = 0, scale_ms = 0, enc_ms = 0, wait_ms = 0;
  std::int64_t inflight = 0, inflight_max = 0;
  std::int64_t kbps = 0;
  std::string mode;
  std::int64_t w = 0, h = 0;
  std::int64_t track = 0;  // set by the loop when the picture went over the video track
  std::string grab, engine;
};
constexpr auto jsonFields(const pstatsMsg*) {
  using json::field;
  return std::tuple{field("type", &pstatsMsg::type),
                    field("secs", &pstatsMsg::secs),
                    field("looks", &pstatsMsg::looks),
                    field("frames", &pstatsMsg::frames),
                    field("fps", &pstatsMsg::fps),
                    field("kbs", &pstatsMsg::kbs),
                    field("cap_ms", &pstatsMsg::cap_ms),
                    field("scale_ms", &pstatsMsg::scale_ms),
                    field("enc_ms", &pstatsMsg::enc_ms),
                    field("wait_ms", &pstatsMsg::wait_ms),
                    field("inflight", &pstatsMsg::inflight),
                    field("inflight_max", &pstatsMsg::inflight_max),
                    field("kbps", &pstatsMsg::kbps),
                    field("mode", &pstatsMsg::mode),
                    field("w", &pstatsMsg::w),
                    field("h", &pstatsMsg::h),
                    field("track", &pstatsMsg::track, json::omitEmpty),
                    field("grab", &pstatsMsg::grab, json::omitEmpty),
                    field("engine", &pstatsMsg::engine, json::omitEmpty)};
}

// The sums of one statistics period; the screen loop adds to them and reports every two seconds.
struct speedStats {
  frameTime start{};
  frameDuration capture{}, scaling{}, encoding{}, waiting{};
  std::int64_t looks = 0, frames = 0, bytes = 0, inflightMax = 0;

  // Starts a new, empty period at `now`.
  void restart(frameTime now) { *this = speedStats{.start = now}; }
  pstatsMsg report(frameTime now, bool video, std::int64_t kbps, std::int64_t inflight, int w, int h) const;
};

}  // namespace vlm
