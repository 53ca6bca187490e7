#include "agent/session/remote_frame.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/session/pixel_rows.h"

namespace vlm {

namespace {

int floor8(int v) { return v / framing::boxGrid * framing::boxGrid; }

const std::uint8_t* rowAt(const rgbaPicture& p, int x, int y) {
  return p.pix.data() + (std::size_t(y) * p.width + x) * 4;
}

bool sameBounds(const rgbaPicture& a, const rgbaPicture& b) { return a.width == b.width && a.height == b.height; }

void copyPicture(rgbaPicture& to, const rgbaPicture& from) {
  to.width = from.width, to.height = from.height;
  to.pix.assign(from.pix.begin(), from.pix.end());
}

void putLE16(std::vector<std::uint8_t>& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8 & 0xFF));
}

// The tile coordinates are 16-bit on the wire.
constexpr int sideMax = 65535;

}  // namespace

namespace {

// diffBox over only the rows of `tile` that `rows` lists (picture rows, rising): the others are
// known to be equal.
pixelRect diffRows(const rgbaPicture& now, const rgbaPicture& old, pixelRect tile, std::span<const int> rows) {
  const std::size_t n = std::size_t(tile.width()) * 4;
  std::size_t first = n;  // first and last differing byte over all rows
  std::size_t last = 0;
  int top = -1, bottom = -1;
  for (int y : rows) {
    const std::uint8_t* a = rowAt(now, tile.left, y);
    const std::uint8_t* b = rowAt(old, tile.left, y);
    const std::size_t f = pixelRows::firstDiff(a, b, n);
    if (f == n) continue;
    if (top < 0) top = y;
    bottom = y;
    first = std::min(first, f);
    // Only bytes after the span found so far can widen it at the end; none are read twice.
    const std::size_t from = std::max(f, last) + 1;
    if (from < n) {
      const std::size_t l = pixelRows::lastDiff(a + from, b + from, n - from);
      if (l > 0) last = from + l - 1;
    }
    last = std::max(last, f);
  }
  if (top < 0) return {};
  pixelRect r{floor8(tile.left + int(first / 4)), floor8(top), floor8(tile.left + int(last / 4) + framing::boxGrid),
              floor8(bottom + framing::boxGrid)};
  return r.intersect(tile);
}

}  // namespace

pixelRect diffBox(const rgbaPicture& now, const rgbaPicture& old, pixelRect tile) {
  std::vector<int> rows;
  for (int y = tile.top; y < tile.bottom; ++y) rows.push_back(y);
  return diffRows(now, old, tile, rows);
}

namespace {
int kindOf(int colours) { return colours < 0 ? 2 : colours <= tileCodec::paletteMax ? 0 : 1; }
}  // namespace

int tileKind(const rgbaPicture& p, pixelRect r) {
  return kindOf(colourCount(p, r, tileCodec::colourLimitPerTile, nullptr));
}

// Worker threads that run one job at a time on all of them; the caller may work beside them
// between start and wait, and run() has it do the job as well.
struct framer::pool {
  explicit pool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { loop(); });
  }
  ~pool() {
    {
      std::lock_guard lock(mu);
      quit = true;
    }
    wake.notify_all();
    for (std::thread& t : threads) t.join();
  }
  void start(std::function<void()> job) {
    std::lock_guard lock(mu);
    job_ = std::move(job);
    ++generation;
    pending = threads.size();
    wake.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return pending == 0; });
  }
  void run(const std::function<void()>& job) {
    start(job);
    job();
    wait();
  }

 private:
  void loop() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mu);
    while (true) {
      wake.wait(lock, [&] { return quit || generation != seen; });
      if (quit) return;
      seen = generation;
      std::function<void()> job = job_;
      lock.unlock();
      job();
      lock.lock();
      if (--pending == 0) idle.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable wake, idle;
  std::vector<std::thread> threads;
  std::function<void()> job_;
  std::uint64_t generation = 0;
  std::size_t pending = 0;
  bool quit = false;
};

framer::framer(int threads) : threads_(std::max(1, threads)) {
  // The calling thread is one of them.
  if (threads_ > 1) pool_ = std::make_unique<pool>(threads_ - 1);
}

framer::~framer() = default;

void framer::grid(const rgbaPicture& p) {
  if (!hasPrev_ || !sameBounds(prev_, p)) {
    // Every tile is forced, so the old contents of a picture of the same size are never compared:
    // only a new size needs new (zeroed) memory.
    if (!sameBounds(prev_, p)) {
      prev_.width = p.width, prev_.height = p.height;
      prev_.pix.assign(std::size_t(p.width) * p.height * 4, 0);
    }
    hasPrev_ = true;
    cols_ = (p.width + framing::tileSize - 1) / framing::tileSize;
    rows_ = (p.height + framing::tileSize - 1) / framing::tileSize;
    startRow_ = 0;
    force_.assign(std::size_t(cols_) * rows_, 1);
  }
  plans_.resize(std::size_t(cols_) * rows_);
  strips_.resize(std::size_t(rows_));
  stripsUsed_.assign(std::size_t(rows_), 0);
}

pixelRect framer::tileRect(const rgbaPicture& p, int col, int row) const {
  int x = col * framing::tileSize, y = row * framing::tileSize;
  return {x, y, std::min(x + framing::tileSize, p.width), std::min(y + framing::tileSize, p.height)};
}

void framer::rowDiffs(const rgbaPicture& p, int row, std::vector<int>& differing) const {
  differing.clear();
  bool compare = false;
  for (int col = 0; col < cols_; ++col) compare = compare || !forced(col, row);
  if (!compare) return;
  // Whole picture rows first: most are equal, and one comparison clears a row for every tile.
  // The rows of a tile row lie end to end in memory: one scan runs over all the equal ones,
  // and each difference found moves it on to the next row.
  const int top = row * framing::tileSize, bottom = std::min(top + framing::tileSize, p.height);
  const std::size_t n = std::size_t(p.width) * 4, total = n * std::size_t(bottom - top);
  const std::uint8_t* a = rowAt(p, 0, top);
  const std::uint8_t* b = rowAt(prev_, 0, top);
  for (std::size_t at = pixelRows::firstDiff(a, b, total); at < total;) {
    const std::size_t y = at / n, next = (y + 1) * n;
    differing.push_back(top + int(y));
    if (next >= total) break;
    at = next + pixelRows::firstDiff(a + next, b + next, total - next);
  }
}

void framer::planTile(const rgbaPicture& p, int col, int row, const std::vector<int>& differing) {
  tilePlan& t = plan(col, row);
  pixelRect tile = tileRect(p, col, row);
  t.box = forced(col, row) ? tile : differing.empty() ? pixelRect{} : diffRows(p, prev_, tile, differing);
  if (!t.box.empty()) t.colours = colourCount(p, t.box, tileCodec::colourLimitPerTile, &t.paletted, &t.found);
}

void framer::groupRow(const rgbaPicture& p, int row, std::vector<group>& out) {
  thread_local std::vector<const std::vector<std::uint32_t>*> sets;
  for (int k = 0; k < cols_;) {
    const tilePlan& first = plan(k, row);
    if (first.box.empty()) {
      ++k;
      continue;
    }
    group g{row, k, k + 1, first.box};
    const int kind = kindOf(first.colours);
    const int most = kind == 1 ? framing::mergeMaxFullColour : framing::mergeMax;
    sets.assign(1, &first.found);
    while (g.col1 < cols_ && g.col1 - k < most) {
      const tilePlan& next = plan(g.col1, row);
      if (next.box.empty() || kindOf(next.colours) != kind) break;
      if (kind == 0) {
        // Paletted tiles merge only while their colours fit one palette: one full-colour PNG of
        // them takes three bytes a pixel where their palettes take one or less.
        sets.push_back(&next.found);
        if (unionCount(sets, tileCodec::paletteMax) < 0) break;
      }
      g.rect = g.rect.unite(next.box);
      ++g.col1;
    }
    if (kind == 1) {
      splitStrips(p, g, out);
    } else {
      out.push_back(g);
    }
    k = g.col1;
  }
}

namespace {

// `part`, paletted, below `run`: the palette grows by the colours new to it in the order `part`
// met them, which is what a count of both rectangles together gives. `runFound` and `partFound`
// are the colours as colourCount lists them.
void stackBelow(palettedPicture& run, std::vector<std::uint32_t>& runFound, const palettedPicture& part,
                const std::vector<std::uint32_t>& partFound) {
  std::uint8_t to[256];
  for (std::size_t i = 0; i < partFound.size(); ++i) {
    std::size_t j = 0;
    while (j < runFound.size() && runFound[j] != partFound[i]) ++j;
    if (j == runFound.size()) {
      runFound.push_back(partFound[i]);
      run.palette.push_back(part.palette[i]);
    }
    to[i] = std::uint8_t(j);
  }
  const std::size_t at = run.index.size();
  run.index.resize(at + part.index.size());
  for (std::size_t i = 0; i < part.index.size(); ++i) run.index[at + i] = to[part.index[i]];
  run.height += part.height;
}

}  // namespace

void framer::splitStrips(const rgbaPicture& p, const group& g, std::vector<group>& out) {
  thread_local std::vector<std::uint32_t> run, strip;  // the colours of the paletted run, of the strip
  thread_local palettedPicture part;
  const std::size_t first = out.size();
  group cur = g;
  cur.strips = true;
  cur.last = false;
  int curKind = -1;  // 0: at most 256 colours, 1: more
  palettedPicture* pal = nullptr;
  for (int y = g.rect.top; y < g.rect.bottom; y += framing::stripHeight) {
    pixelRect r = g.rect;
    r.top = y;
    r.bottom = std::min(y + framing::stripHeight, g.rect.bottom);
    const int kind = colourCount(p, r, tileCodec::paletteMax, &part, &strip) >= 0 ? 0 : 1;
    bool join = kind == curKind;
    if (join && kind == 0) {
      const std::vector<std::uint32_t>* both[] = {&run, &strip};
      join = unionCount(both, tileCodec::paletteMax) >= 0;
    }
    if (join) {
      cur.rect.bottom = r.bottom;
      if (kind == 0) stackBelow(*pal, run, part, strip);
      continue;
    }
    if (curKind >= 0) {
      out.push_back(cur);
      cur.follows = true;
    }
    cur.rect = r;
    cur.paletted = nullptr;
    curKind = kind;
    if (kind == 0) {
      std::deque<palettedPicture>& own = strips_[std::size_t(g.row)];
      std::size_t& used = stripsUsed_[std::size_t(g.row)];
      if (used == own.size()) own.emplace_back();
      pal = &own[used++];
      std::swap(*pal, part);
      cur.paletted = pal;
      run.swap(strip);
    }
  }
  out.push_back(cur);
  if (out.size() == first + 1) {
    out.back() = g;  // one strip of one kind: the group as it was, its count already known
    return;
  }
  out.back().last = true;
}

std::optional<knownColours> framer::groupColours(const group& g, palettedPicture& scratch) const {
  if (g.strips) return g.paletted ? std::optional(knownColours{int(g.paletted->palette.size()), g.paletted}) : std::nullopt;
  const tilePlan& first = plan(g.col0, g.row);
  if (g.col1 - g.col0 == 1) return knownColours{first.colours, first.colours <= tileCodec::paletteMax ? &first.paletted : nullptr};
  // The tiles' counts tell the group's only when its rectangle is exactly their boxes side by side,
  // and only when each count saw all of its tile's colours (photographic tiles stop early).
  if (first.colours < 0) return std::nullopt;
  for (int c = g.col0 + 1; c < g.col1; ++c) {
    const pixelRect& a = plan(c - 1, g.row).box;
    const pixelRect& b = plan(c, g.row).box;
    if (b.top != a.top || b.bottom != a.bottom || b.left != a.right) return std::nullopt;
  }
  std::vector<const std::vector<std::uint32_t>*> sets;
  std::vector<const palettedPicture*> parts;
  for (int c = g.col0; c < g.col1; ++c) {
    sets.push_back(&plan(c, g.row).found);
    parts.push_back(&plan(c, g.row).paletted);
  }
  if (first.colours <= tileCodec::paletteMax && sideBySide(parts, scratch))
    return knownColours{static_cast<int>(scratch.palette.size()), &scratch};
  return knownColours{unionCount(sets, colourLimit(g.rect.area())), nullptr};
}

void framer::message(std::vector<std::uint8_t>& buf, const rgbaPicture& p, const group& g, const pictureOpts& opts,
                     bool& ok) const {
  buf.clear();
  buf.push_back(framing::tileKindByte);
  putLE16(buf, g.rect.left);
  putLE16(buf, g.rect.top);
  putLE16(buf, g.rect.width());
  putLE16(buf, g.rect.height());
  thread_local palettedPicture scratch;
  ok = !encodeTile(buf, p, g.rect, opts, groupColours(g, scratch));
}

void framer::done(const rgbaPicture& p, const group& g) {
  copyBack(p, g);
  if (!g.last) return;  // a forced tile stays forced until all of its strips went out
  for (int c = g.col0; c < g.col1; ++c) force_[std::size_t(g.row) * cols_ + c] = 0;
}

void framer::copyBack(const rgbaPicture& p, const group& g) {
  const std::size_t n = std::size_t(g.rect.width()) * 4;
  for (int y = g.rect.top; y < g.rect.bottom; ++y)
    std::memcpy(prev_.pix.data() + (std::size_t(y) * p.width + g.rect.left) * 4, rowAt(p, g.rect.left, y), n);
}

framer::result framer::frame(const rgbaPicture& p, const pictureOpts& opts, const sink& send) {
  cut_ = false;
  if (p.width < 0 || p.height < 0 || p.width > sideMax || p.height > sideMax ||
      p.pix.size() != std::size_t(p.width) * p.height * 4)
    return {0, 0, Error("tiles: picture size out of range")};
  grid(p);
  return pool_ ? frameParallel(p, opts, send) : frameOne(p, opts, send);
}

framer::result framer::frameOne(const rgbaPicture& p, const pictureOpts& opts, const sink& send) {
  result r;
  for (int i = 0; i < rows_; ++i) {
    const int row = (startRow_ + i) % rows_;
    thread_local std::vector<int> differing;
    rowDiffs(p, row, differing);
    for (int col = 0; col < cols_; ++col) planTile(p, col, row, differing);
    groups_.clear();
    groupRow(p, row, groups_);
    for (const group& g : groups_) {
      if (r.bytes >= budget_ && r.tiles >= 1 && !g.follows) {
        startRow_ = row;
        cut_ = true;
        return r;
      }
      bool ok;
      message(buf_, p, g, opts, ok);
      if (ok) {
        if (Error e = send(buf_)) {
          r.err = std::move(e);
          return r;
        }
        r.bytes += std::int64_t(buf_.size());
        ++r.tiles;
      }
      done(p, g);
    }
  }
  startRow_ = 0;
  return r;
}

// The same frame as frameOne on the pool: every row compared and every tile planned first, the
// work handed out a piece at a time; then the groups, in sending order, encoded by the pool while
// this thread sends them in that order, checks the budget and clears the forced marks. Encoding
// runs at most `window` groups ahead of sending, the largest of them first (a large group started
// last would keep one thread busy while the others wait), so a frame that the budget cuts early
// wastes little.
framer::result framer::frameParallel(const rgbaPicture& p, const pictureOpts& opts, const sink& send) {
  differing_.resize(rows_);
  std::atomic<int> next{0};
  pool_->run([&] {
    for (int r; (r = next.fetch_add(1)) < rows_;) rowDiffs(p, r, differing_[r]);
  });
  const int tiles = rows_ * cols_;
  next = 0;
  pool_->run([&] {
    for (int t; (t = next.fetch_add(1)) < tiles;) planTile(p, t % cols_, t / cols_, differing_[t / cols_]);
  });
  // Grouping counts the colours of full-colour tiles' strips: the rows on all threads, their
  // groups then in sending order.
  rowGroups_.resize(std::size_t(rows_));
  next = 0;
  pool_->run([&] {
    for (int r; (r = next.fetch_add(1)) < rows_;) {
      rowGroups_[std::size_t(r)].clear();
      groupRow(p, r, rowGroups_[std::size_t(r)]);
    }
  });
  groups_.clear();
  for (int i = 0; i < rows_; ++i) {
    const std::vector<group>& row = rowGroups_[std::size_t((startRow_ + i) % rows_)];
    groups_.insert(groups_.end(), row.begin(), row.end());
  }
  const std::size_t n = groups_.size();
  if (bufs_.size() < n) bufs_.resize(n);
  std::vector<char> ok(n, 0), started(n, 0);
  std::unique_ptr<std::atomic<int>[]> ready(new std::atomic<int>[n]);
  for (std::size_t i = 0; i < n; ++i) ready[i].store(0);
  const std::size_t window = std::size_t(threads_) * 4;

  // Guarded by mu: which groups were handed out, how many were sent (and so may be copied into the
  // viewer's picture) and copied, and the end.
  std::mutex mu;
  std::condition_variable moved;
  std::size_t sent = 0, handedOut = 0, copying = 0;
  bool stop = false;
  // Takes the group to encode next, under the lock: `first` when it is still to do, else the
  // largest within the window; n when there is none.
  auto take = [&](std::size_t first) {
    std::size_t g = n;
    if (first < n && !started[first]) {
      g = first;
    } else {
      for (std::size_t i = sent, end = std::min(n, sent + window); i < end; ++i)
        if (!started[i] && (g == n || groups_[i].rect.area() > groups_[g].rect.area())) g = i;
    }
    if (g < n) {
      started[g] = 1;
      ++handedOut;
    }
    return g;
  };
  auto encode = [&](std::size_t g) {
    bool good;
    message(bufs_[g], p, groups_[g], opts, good);
    ok[g] = good;
    ready[g].store(1, std::memory_order_release);
    ready[g].notify_one();
  };
  // A sent group's area goes into the picture copy while encoding goes on: planning, the only
  // reader of the copy, is over, and only what was sent may reach it.
  auto copyNext = [&](std::unique_lock<std::mutex>& lock) {
    if (copying >= sent) return false;
    std::size_t i = copying++;
    lock.unlock();
    copyBack(p, groups_[i]);
    lock.lock();
    return true;
  };
  pool_->start([&] {
    std::unique_lock lock(mu);
    while (true) {
      if (!stop && handedOut < n) {
        if (std::size_t g = take(n); g < n) {
          lock.unlock();
          encode(g);
          lock.lock();
          continue;
        }
      }
      if (copyNext(lock)) continue;
      if (stop) return;
      moved.wait(lock);
    }
  });

  result r;
  bool finished = true;
  std::size_t handled = 0;  // groups sent or skipped, whose area is the viewer's now
  for (std::size_t i = 0; i < n; ++i) {
    const group& g = groups_[i];
    if (r.bytes >= budget_ && r.tiles >= 1 && !g.follows) {
      startRow_ = g.row;
      cut_ = true;
      finished = false;
      break;
    }
    // This thread encodes too while the group it sends next is not ready: that group first.
    while (ready[i].load(std::memory_order_acquire) == 0) {
      std::size_t g;
      {
        std::lock_guard lock(mu);
        g = take(i);
      }
      if (g == n) {
        ready[i].wait(0, std::memory_order_acquire);
        break;
      }
      encode(g);
    }
    if (ok[i]) {
      if (Error e = send(bufs_[i])) {
        r.err = std::move(e);
        finished = false;
        break;
      }
      r.bytes += std::int64_t(bufs_[i].size());
      ++r.tiles;
    }
    for (int c = g.col0; c < g.col1; ++c) force_[std::size_t(g.row) * cols_ + c] = 0;
    handled = i + 1;
    {
      std::lock_guard lock(mu);
      sent = handled;
    }
    moved.notify_all();
  }
  {
    std::unique_lock lock(mu);
    sent = handled;
    stop = true;
    moved.notify_all();
    while (copyNext(lock)) {
    }
  }
  pool_->wait();
  if (finished) startRow_ = 0;
  return r;
}

void framer::acked(std::int64_t bytes, frameDuration roundTrip) {
  if (base_ > frameDuration::zero() && roundTrip >= base_) {
    base_ += base_ / 50;  // drifts up slowly, so a lasting rise of the path's delay is learnt
  } else {
    base_ = roundTrip;
  }
  if (bytes < framing::smallFrame) return;
  frameDuration queueing = std::max<frameDuration>(roundTrip - base_, framing::queueingMin);
  double sample = double(bytes) / std::chrono::duration<double>(queueing).count();
  rate_ = rate_ == 0 ? sample : framing::rateKeep * rate_ + (1 - framing::rateKeep) * sample;
  budget_ = std::clamp(static_cast<std::int64_t>(framing::budgetShare * rate_), framing::budgetMin, framing::budgetMax);
}

void framer::blur(pixelRect r) {
  if (!hasPrev_ || r.empty() || cols_ == 0) return;
  int row0 = std::max(r.top, 0) / framing::tileSize, row1 = std::min((r.bottom - 1) / framing::tileSize, rows_ - 1);
  int col0 = std::max(r.left, 0) / framing::tileSize, col1 = std::min((r.right - 1) / framing::tileSize, cols_ - 1);
  for (int row = row0; row <= row1; ++row)
    for (int col = col0; col <= col1; ++col) force_[std::size_t(row) * cols_ + col] = 1;
}

bool framer::settled() const {
  return hasPrev_ && !cut_ && std::none_of(force_.begin(), force_.end(), [](std::uint8_t f) { return f != 0; });
}

void framer::forget() { hasPrev_ = false; }

void framer::reset() {
  hasPrev_ = false;
  rate_ = 0;
  base_ = {};
  budget_ = framing::budgetStart;
}

void framer::stuck() {
  rate_ = 0;
  budget_ = framing::budgetMin;
}

void framer::sentAsVideo(const rgbaPicture& p) {
  bool sized = hasPrev_ && sameBounds(prev_, p);
  copyPicture(prev_, p);
  hasPrev_ = true;
  if (!sized) {
    // The grid follows the picture; nothing is forced, as the viewer has all of it.
    cols_ = (p.width + framing::tileSize - 1) / framing::tileSize;
    rows_ = (p.height + framing::tileSize - 1) / framing::tileSize;
    startRow_ = 0;
    force_.assign(std::size_t(cols_) * rows_, 0);
  }
}

// ---- sharpener ----

pixelRect sharpener::changed(const rgbaPicture& p) const {
  if (!hasLast_ || !sameBounds(last_, p)) return {0, 0, p.width, p.height};
  const std::size_t n = std::size_t(p.width) * 4;
  pixelRect box;
  for (int y = 0; y < p.height; ++y) {
    const std::uint8_t* a = rowAt(p, 0, y);
    const std::uint8_t* b = rowAt(last_, 0, y);
    if (std::memcmp(a, b, n) == 0) continue;
    std::size_t first = 0, last = n - 1;
    while (a[first] == b[first]) ++first;
    while (a[last] == b[last]) --last;
    box = box.unite({int(first / 4), y, int((last + 4) / 4), y + 1});
  }
  return box;
}

void sharpener::moved(const rgbaPicture& p, frameTime now) {
  copyPicture(last_, p);
  hasLast_ = true;
  at_ = now;
  done_ = false;
}

bool sharpener::due(frameTime now) const { return !done_ && now - at_ >= std::chrono::milliseconds(250); }

bool sharpener::small(pixelRect area, pixelRect whole) {
  return area.area() <= static_cast<std::int64_t>(double(whole.area()) * 0.03);
}

void sharpener::sent(bool cut) {
  if (!cut) done_ = true;
}

// ---- dirtyTrail ----

pixelRect dirtyTrail::sent(pixelRect whole) {
  pixelRect box;
  for (const pixelRect& r : trail_) box = box.unite(r);
  if (trail_.size() >= 4) trail_.erase(trail_.begin(), trail_.end() - 3);
  if (box.empty()) return box;
  if (static_cast<std::int64_t>(double(whole.area()) * 0.25) < box.area()) return whole;
  return box.intersect(whole);
}

// ---- speedStats ----

pstatsMsg speedStats::report(frameTime now, bool video, std::int64_t kbps, std::int64_t inflight, int w,
                             int h) const {
  using std::chrono::duration;
  using std::chrono::microseconds;
  auto perStep = [](frameDuration sum, std::int64_t count) {
    if (count <= 0) return 0.0;
    return double(std::chrono::duration_cast<microseconds>(sum / count).count()) / 1000.0;
  };
  pstatsMsg m;
  m.secs = duration<double>(now - start).count();
  double secs = std::max(m.secs, 0.001);
  m.looks = looks;
  m.frames = frames;
  m.fps = double(frames) / secs;
  m.kbs = double(bytes) / 1024.0 / secs;
  m.cap_ms = perStep(capture, looks);
  m.scale_ms = perStep(scaling, looks);
  m.enc_ms = perStep(encoding, looks);
  m.wait_ms = perStep(waiting, frames);
  m.inflight = inflight;
  m.inflight_max = inflightMax;
  m.kbps = kbps;
  m.mode = video ? "h264" : "tiles";
  m.w = w;
  m.h = h;
  return m;
}

}  // namespace vlm
