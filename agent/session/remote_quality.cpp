#include "agent/session/remote_quality.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <turbojpeg.h>

namespace vlm {

std::optional<pictureOpts> pictureFrom(const inputEvent& ev) {
  if (ev.v < 20 || ev.v > 95) return std::nullopt;
  pictureOpts o;
  o.Quality = static_cast<int>(ev.v);
  o.TextJPEG = ev.tj == 1;
  o.Gray = ev.gray == 1;
  o.Scale = ev.sc;
  if (!(o.Scale > 0) || o.Scale > 1) o.Scale = 1;  // also a NaN
  if (o.Scale < 0.3) o.Scale = 0.3;
  o.MaxFPS = ev.fps < 1 ? 12 : ev.fps > 15 ? 15 : static_cast<int>(ev.fps);
  return o;
}

std::chrono::nanoseconds pace(const pictureOpts& opts) {
  int fps = opts.MaxFPS < 1 ? 12 : opts.MaxFPS;
  return std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(std::chrono::seconds(1)) / fps,
                                            tileCodec::shortestStep);
}

int colourLimit(std::int64_t area) {
  std::int64_t tiles = std::max<std::int64_t>(1, (area + 65535) / 65536);
  return static_cast<int>(std::min<std::int64_t>(tileCodec::colourLimitPerTile * tiles, tileCodec::colourLimitMax));
}

int textQuality(const pictureOpts& opts) {
  return std::min(opts.Quality + tileCodec::textQualityRise, tileCodec::textQualityMax);
}

namespace {

// Per-thread encoder state: libdeflate and TurboJPEG handles and scratch rows.
struct scratch {
  libdeflate_compressor* deflate = nullptr;
  tjhandle jpeg = nullptr;
  unsigned char* jpegBuf = nullptr;
  unsigned long jpegCap = 0;
  std::vector<std::uint8_t> raw;  // filtered scan lines
  std::vector<std::uint8_t> rows[2];
  std::vector<std::uint8_t> jpegOut;
  std::vector<std::uint8_t> zbuf;  // deflate output, grown but never cleared
  palettedPicture paletted;

  ~scratch() {
    if (deflate) libdeflate_free_compressor(deflate);
    if (jpeg) tjDestroy(jpeg);
    if (jpegBuf) tjFree(jpegBuf);
  }
};

scratch& local() {
  thread_local scratch s;
  return s;
}

// ---- PNG ----

// The fastest level of libdeflate; the thresholds assume fast compression.
constexpr int deflateLevel = 1;

void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  std::uint8_t bytes[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
  b.insert(b.end(), bytes, bytes + 4);
}

// Appends one chunk whose data are already in `b` from `dataAt` on: the length and type go
// before them, the CRC after.
void closeChunk(std::vector<std::uint8_t>& b, std::size_t typeAt) {
  std::size_t len = b.size() - typeAt - 4;
  std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, b.data() + typeAt, len + 4));
  std::uint8_t lenBytes[4] = {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                              std::uint8_t(len)};
  std::memcpy(b.data() + typeAt - 4, lenBytes, 4);
  put32(b, crc);
}

std::size_t openChunk(std::vector<std::uint8_t>& b, const char* type) {
  b.insert(b.end(), 4, 0);  // length, filled in by closeChunk
  std::size_t at = b.size();
  b.insert(b.end(), type, type + 4);
  return at;
}

int absByte(std::uint8_t v) { return v < 128 ? v : 256 - v; }

// Filters one scan line of `n` bytes (`bpp` bytes a pixel) into `out` (filter byte first), with the
// filter whose output has the smallest sum of magnitudes: a cheap guess at what deflates best.
void filterRow(const std::uint8_t* cur, const std::uint8_t* up, std::size_t n, int bpp, std::uint8_t* out) {
  if (!up) {  // the first line: Sub, as Up and Paeth have nothing above
    out[0] = 1;
    for (int i = 0; i < bpp && std::size_t(i) < n; ++i) out[1 + i] = cur[i];
    for (std::size_t i = bpp; i < n; ++i) out[1 + i] = std::uint8_t(cur[i] - cur[i - bpp]);
    return;
  }
  unsigned sumNone = 0, sumSub = 0, sumUp = 0, sumPaeth = 0;
  const std::size_t lead = std::min<std::size_t>(bpp, n);
  for (std::size_t i = 0; i < lead; ++i) {  // no left neighbour: Sub and Paeth see the byte itself
    sumNone += absByte(cur[i]), sumSub += absByte(cur[i]), sumPaeth += absByte(std::uint8_t(cur[i] - up[i]));
    sumUp += absByte(std::uint8_t(cur[i] - up[i]));
  }
  // Branch-free, so that the compiler can vectorise it.
  for (std::size_t i = lead; i < n; ++i) {
    int a = cur[i - bpp], b = up[i], c = up[i - bpp];
    int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    sumNone += absByte(cur[i]);
    sumSub += absByte(std::uint8_t(cur[i] - a));
    sumUp += absByte(std::uint8_t(cur[i] - b));
    sumPaeth += absByte(std::uint8_t(cur[i] - pred));
  }
  unsigned best = std::min({sumNone, sumSub, sumUp, sumPaeth});
  std::uint8_t* o = out + 1;
  if (best == sumNone) {
    out[0] = 0;
    std::memcpy(o, cur, n);
  } else if (best == sumUp) {
    out[0] = 2;
    for (std::size_t i = 0; i < n; ++i) o[i] = std::uint8_t(cur[i] - up[i]);
  } else if (best == sumSub) {
    out[0] = 1;
    for (std::size_t i = 0; i < std::size_t(bpp) && i < n; ++i) o[i] = cur[i];
    for (std::size_t i = bpp; i < n; ++i) o[i] = std::uint8_t(cur[i] - cur[i - bpp]);
  } else {
    out[0] = 4;
    const std::size_t lead = std::min<std::size_t>(bpp, n);
    for (std::size_t i = 0; i < lead; ++i) o[i] = std::uint8_t(cur[i] - up[i]);
    for (std::size_t i = lead; i < n; ++i) {
      int a = cur[i - bpp], b = up[i], c = up[i - bpp];
      int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
      int pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
      o[i] = std::uint8_t(cur[i] - pred);
    }
  }
}

// The bits a palette index takes: the fewer, the fewer bytes to deflate.
int indexBits(std::size_t colours) { return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8; }

// The scan lines of the image, filtered, into s.raw; sets the IHDR depth and colour type.
void scanLines(scratch& s, const tileImage& img, int width, int height, std::uint8_t& depth, std::uint8_t& type) {
  if (img.paletted) {
    const palettedPicture& p = *img.paletted;
    int bits = indexBits(p.palette.size());
    depth = std::uint8_t(bits);
    type = 3;
    std::size_t line = (std::size_t(width) * bits + 7) / 8;
    s.raw.resize((line + 1) * height);
    if (bits < 8) std::fill(s.raw.begin(), s.raw.end(), 0);  // packed indexes are ORed in
    for (int y = 0; y < height; ++y) s.raw[(line + 1) * y] = 0;
    // Palette indexes are not numbers that predict each other: no filter.
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = s.raw.data() + (line + 1) * y + 1;
      const std::uint8_t* in = p.index.data() + std::size_t(y) * width;
      if (bits == 8) {
        std::memcpy(out, in, width);
        continue;
      }
      int perByte = 8 / bits;
      for (int x = 0; x < width; ++x)
        out[x / perByte] |= std::uint8_t(in[x] << (8 - bits * (x % perByte + 1)));
    }
    return;
  }
  depth = 8;
  int bpp = img.gray ? 1 : 3;
  type = img.gray ? 0 : 2;
  std::size_t line = std::size_t(width) * bpp;
  s.raw.resize((line + 1) * height);
  s.rows[0].resize(line);
  s.rows[1].resize(line);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* cur;
    if (img.gray) {
      cur = img.gray->pix.data() + std::size_t(y) * width;
    } else {
      std::uint8_t* row = s.rows[y & 1].data();
      const std::uint8_t* in = pixelAt(*img.picture, img.rect.left, img.rect.top + y);
      for (int x = 0; x < width; ++x) {
        row[3 * x] = in[4 * x];
        row[3 * x + 1] = in[4 * x + 1];
        row[3 * x + 2] = in[4 * x + 2];
      }
      cur = row;
    }
    const std::uint8_t* up = nullptr;
    if (y > 0) up = img.gray ? img.gray->pix.data() + std::size_t(y - 1) * width : s.rows[(y - 1) & 1].data();
    filterRow(cur, up, line, bpp, s.raw.data() + (line + 1) * y);
  }
}

void imageSize(const tileImage& img, int& w, int& h) {
  if (img.paletted) {
    w = img.paletted->width, h = img.paletted->height;
  } else if (img.gray) {
    w = img.gray->width, h = img.gray->height;
  } else {
    w = img.rect.width(), h = img.rect.height();
  }
}

}  // namespace

Error appendPNG(std::vector<std::uint8_t>& buf, const tileImage& img) {
  int w, h;
  imageSize(img, w, h);
  if (w <= 0 || h <= 0) return Error("png: empty picture");
  if (!img.paletted && !img.gray && (!img.picture || !inside(*img.picture, img.rect)))
    return Error("png: rectangle outside the picture");
  if (img.paletted && (img.paletted->palette.empty() || img.paletted->palette.size() > 256 ||
                       img.paletted->index.size() != std::size_t(w) * h))
    return Error("png: bad palette");
  if (img.gray && img.gray->pix.size() != std::size_t(w) * h) return Error("png: bad grey picture");

  scratch& s = local();
  if (!s.deflate && !(s.deflate = libdeflate_alloc_compressor(deflateLevel))) return Error("png: out of memory");
  std::uint8_t depth, type;
  scanLines(s, img, w, h, depth, type);

  static constexpr std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::size_t start = buf.size();
  buf.insert(buf.end(), signature, signature + 8);
  std::size_t at = openChunk(buf, "IHDR");
  put32(buf, std::uint32_t(w));
  put32(buf, std::uint32_t(h));
  std::uint8_t rest[5] = {depth, type, 0, 0, 0};
  buf.insert(buf.end(), rest, rest + 5);
  closeChunk(buf, at);
  if (img.paletted) {
    at = openChunk(buf, "PLTE");
    for (std::uint32_t c : img.paletted->palette) {
      std::uint8_t rgb[3] = {std::uint8_t(c >> 16), std::uint8_t(c >> 8), std::uint8_t(c)};
      buf.insert(buf.end(), rgb, rgb + 3);
    }
    closeChunk(buf, at);
  }
  at = openChunk(buf, "IDAT");
  std::size_t bound = libdeflate_zlib_compress_bound(s.deflate, s.raw.size());
  if (s.zbuf.size() < bound) s.zbuf.resize(bound);
  std::size_t n = libdeflate_zlib_compress(s.deflate, s.raw.data(), s.raw.size(), s.zbuf.data(), bound);
  if (n == 0) {
    buf.resize(start);
    return Error("png: compression failed");
  }
  buf.insert(buf.end(), s.zbuf.begin(), s.zbuf.begin() + std::ptrdiff_t(n));
  closeChunk(buf, at);
  at = openChunk(buf, "IEND");
  closeChunk(buf, at);
  return {};
}

Error appendJPEG(std::vector<std::uint8_t>& buf, const tileImage& img, int quality) {
  scratch& s = local();
  if (!s.jpeg && !(s.jpeg = tjInitCompress())) return Error("jpeg: cannot start the encoder");
  const unsigned char* src;
  int w, h, pitch, format, samp;
  if (img.gray) {
    w = img.gray->width, h = img.gray->height, pitch = w;
    if (w <= 0 || h <= 0 || img.gray->pix.size() != std::size_t(w) * h) return Error("jpeg: bad grey picture");
    src = img.gray->pix.data(), format = TJPF_GRAY, samp = TJSAMP_GRAY;
  } else {
    if (!img.picture || !inside(*img.picture, img.rect)) return Error("jpeg: rectangle outside the picture");
    w = img.rect.width(), h = img.rect.height(), pitch = img.picture->width * 4;
    src = pixelAt(*img.picture, img.rect.left, img.rect.top), format = TJPF_RGBX, samp = TJSAMP_420;
  }
  unsigned long need = tjBufSize(w, h, samp);
  if (need == static_cast<unsigned long>(-1)) return Error("jpeg: picture too large");
  if (need > s.jpegCap) {
    tjFree(s.jpegBuf);
    s.jpegBuf = tjAlloc(static_cast<int>(need));
    s.jpegCap = s.jpegBuf ? need : 0;
    if (!s.jpegBuf) return Error("jpeg: out of memory");
  }
  unsigned long size = s.jpegCap;
  if (tjCompress2(s.jpeg, src, w, pitch, h, format, &s.jpegBuf, &size, samp, quality, TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0)
    return errorf("jpeg: {}", tjGetErrorStr2(s.jpeg));
  buf.insert(buf.end(), s.jpegBuf, s.jpegBuf + size);
  return {};
}

namespace {

// The second half of pngSmaller, for a PNG already in the buffer after `keep` bytes.
smallerPick jpegIfSmaller(std::vector<std::uint8_t>& buf, std::size_t keep, const tileImage& img, int quality) {
  tileImage forJpeg = img;
  forJpeg.paletted = nullptr;  // a paletted image's JPEG shows the rectangle it came from
  std::vector<std::uint8_t>& jpeg = local().jpegOut;
  jpeg.clear();
  if (appendJPEG(jpeg, forJpeg, quality) || jpeg.size() >= buf.size() - keep) return smallerPick::png;
  buf.resize(keep);
  buf.insert(buf.end(), jpeg.begin(), jpeg.end());
  return smallerPick::jpeg;
}

}  // namespace

smallerPick pngSmaller(std::vector<std::uint8_t>& buf, std::size_t keep, const tileImage& img, int quality) {
  buf.resize(std::min(buf.size(), keep));
  if (appendPNG(buf, img)) {
    buf.resize(keep);
    return smallerPick::none;
  }
  return jpegIfSmaller(buf, keep, img, quality);
}

Error encodeTile(std::vector<std::uint8_t>& buf, const rgbaPicture& p, pixelRect r, const pictureOpts& opts) {
  return encodeTile(buf, p, r, opts, std::nullopt);
}

Error encodeTile(std::vector<std::uint8_t>& buf, const rgbaPicture& p, pixelRect r, const pictureOpts& opts,
                 std::optional<int> known) {
  if (!inside(p, r)) return Error("tile: rectangle outside the picture");
  const std::size_t keep = buf.size();
  const std::int64_t area = r.area();
  const int q = opts.Quality, tq = textQuality(opts);
  palettedPicture& pal = local().paletted;
  // A count already made needs redoing only for the palette it did not keep.
  const int n = known && *known > tileCodec::paletteMax ? *known
              : known && *known < 0                     ? -1
                                                        : colourCount(p, r, colourLimit(area), &pal);
  const tileImage whole{&p, r};

  if (opts.Gray) {
    grayPicture g = grayOf(p, r);
    tileImage grey{&p, r, nullptr, &g};
    if (n < 0) return appendJPEG(buf, grey, q);
    if (n <= tileCodec::paletteMax) {
      smallerPick pick = pngSmaller(buf, keep, grey, tq);
      if (pick != smallerPick::none) return {};
    }
    return appendJPEG(buf, grey, n <= tileCodec::colourLimitPerTile ? tq : q);
  }
  if (n < 0) return appendJPEG(buf, whole, q);

  const tileImage img = n <= tileCodec::paletteMax ? tileImage{&p, r, &pal} : whole;
  if (opts.TextJPEG) {
    if (pngSmaller(buf, keep, img, tq) != smallerPick::none) return {};
    return appendJPEG(buf, whole, tq);
  }
  const double share = n <= tileCodec::paletteMax ? tileCodec::pngSharePalette : tileCodec::pngShareRGB;
  bool wrote = !appendPNG(buf, img);
  if (wrote && double(buf.size() - keep) <= share * double(area)) return {};
  if (n > tileCodec::paletteMax || !wrote) {
    // Full colour over its share, or a palette whose PNG failed (and would fail again): JPEG.
    buf.resize(keep);
    return appendJPEG(buf, whole, tq);
  }
  // The palette's PNG missed its share: it stays only when it beats the JPEG. Writing that PNG
  // again would give the same bytes, so the one in the buffer is compared.
  if (jpegIfSmaller(buf, keep, img, tq) != smallerPick::none) return {};
  buf.resize(keep);
  return appendJPEG(buf, whole, tq);
}

}  // namespace vlm
