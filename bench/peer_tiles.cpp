// Our framer on the peer benchmark's frames, as its run.sh wants an added encoder: `peer_tiles
// FRAMEDIR` prints rows of 7 tab-separated fields (input, peer, setting, frames, bytes, ms, note).
// ms is the CPU time of the one thread that runs the framer (the peer's rows time their encoder
// the same way), median over the repeats; bytes are the tile messages of a frame. The scroll rows
// include our change detection, which the peer's rows leave out. The 4-thread row is wall time.
// Env: PEER_REPS (default 30), PEER_SEQ_REPS (5).
#include <spng.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/session/remote_frame.h"

namespace {

using namespace vlm;

rgbaPicture load(const std::string& path) {
  rgbaPicture p;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "%s: cannot open\n", path.c_str());
    std::exit(1);
  }
  spng_ctx* ctx = spng_ctx_new(0);
  spng_set_png_file(ctx, f);
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx, &ihdr) || spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size)) {
    std::fprintf(stderr, "%s: not a PNG\n", path.c_str());
    std::exit(1);
  }
  p.width = int(ihdr.width), p.height = int(ihdr.height);
  p.pix.resize(size);
  if (spng_decode_image(ctx, p.pix.data(), size, SPNG_FMT_RGBA8, 0)) {
    std::fprintf(stderr, "%s: cannot decode\n", path.c_str());
    std::exit(1);
  }
  spng_ctx_free(ctx);
  std::fclose(f);
  return p;
}

double cpuMs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double wallMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// What one frame sent: bytes, and how many of its messages are PNG and JPEG files.
struct tally {
  std::int64_t bytes = 0;
  int png = 0, jpeg = 0;
};

framer::sink counting(tally& t) {
  return [&t](std::span<const std::uint8_t> m) {
    t.bytes += std::int64_t(m.size());
    if (m.size() > 10 && m[9] == 0x89) ++t.png;
    else ++t.jpeg;
    return Error();
  };
}

void row(const char* input, const std::string& setting, const char* frames, double bytes, double ms,
         const std::string& note) {
  std::printf("%s\tvellmor tiles\t%s\t%s\t%.0f\t%.3f\t%s\n", input, setting.c_str(), frames, bytes, ms, note.c_str());
}

// A whole frame, again and again: median CPU ms on one thread and wall ms on `threads`.
void wholeFrame(const char* input, const rgbaPicture& p, int reps) {
  const pictureOpts opts;
  tally t;
  std::vector<double> cpu, wall1, wall4;
  framer one(1), four(4);
  for (int r = 0; r <= reps; ++r) {
    tally here;
    one.forget();
    one.setBudget(std::int64_t(1) << 40);
    double c = cpuMs(), w1 = wallMs();
    one.frame(p, opts, counting(here));
    if (r > 0) {  // the first warms the caches and the scratch memory
      cpu.push_back(cpuMs() - c);
      wall1.push_back(wallMs() - w1);
    }
    t = here;
    tally there;
    four.forget();
    four.setBudget(std::int64_t(1) << 40);
    double w = wallMs();
    four.frame(p, opts, counting(there));
    if (r > 0) wall4.push_back(wallMs() - w);
    if (there.bytes != here.bytes) {
      std::fprintf(stderr, "%s: 4 threads sent %lld bytes, 1 thread %lld\n", input, (long long)there.bytes,
                   (long long)here.bytes);
      std::exit(1);
    }
  }
  double one_ms = median(cpu), one_wall = median(wall1), four_ms = median(wall4);
  char note[200];
  std::snprintf(note, sizeof note, "%d PNG + %d JPEG messages; wall 1 thread %.3f ms, 4 threads %.3f ms (%.2fx), same bytes",
                t.png, t.jpeg, one_wall, four_ms, one_wall / four_ms);
  row(input, "q80, 1 thread", "full frame", double(t.bytes), one_ms, note);
}

// Frame 0 whole, then frames 1..n-1 against the picture before, on one thread.
void sequence(const char* input, const std::vector<rgbaPicture>& frames, int reps) {
  const pictureOpts opts;
  std::vector<double> first, rest;
  tally t0, sum;
  for (int r = 0; r < reps; ++r) {
    framer f(1);
    f.setBudget(std::int64_t(1) << 40);
    tally a;
    double c = cpuMs();
    f.frame(frames[0], opts, counting(a));
    first.push_back(cpuMs() - c);
    t0 = a;
    tally s;
    double ms = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      c = cpuMs();
      f.frame(frames[i], opts, counting(s));
      ms += cpuMs() - c;
    }
    rest.push_back(ms / double(frames.size() - 1));
    sum = s;
  }
  char note[200];
  std::snprintf(note, sizeof note, "%d PNG + %d JPEG messages", t0.png, t0.jpeg);
  row(input, "q80, 1 thread", "frame 0", double(t0.bytes), median(first), note);
  std::snprintf(note, sizeof note, "%d PNG + %d JPEG messages in %zu frames; our change detection included", sum.png,
                sum.jpeg, frames.size() - 1);
  row(input, "q80, 1 thread", "frames 1-59 mean", double(sum.bytes) / double(frames.size() - 1), median(rest), note);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FRAMEDIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const int reps = std::max(1, envInt("PEER_REPS", 30)), seqReps = std::max(1, envInt("PEER_SEQ_REPS", 5));
  wholeFrame("desktop", load(dir + "/desktop.png"), reps);
  wholeFrame("photo", load(dir + "/photo.png"), reps);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/scroll")) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  std::vector<rgbaPicture> frames;
  for (const std::string& n : names) frames.push_back(load(n));
  if (frames.size() >= 2) sequence("scroll", frames, seqReps);
  return 0;
}
