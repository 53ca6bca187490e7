#include "agent/session/remote_quality.h"

#include "agent/session/pixel_rows.h"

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

// The fastest level of libdeflate: the thresholds assume fast compression, and levels 2 to 6
// (measured on desktop and scrolling frames) take half as much time again for 4 to 7 % fewer bytes.
// Palette rows too: now that most text goes out paletted, level 3 there costs a tenth more time
// on scrolling frames for 4 % fewer bytes.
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

// `n` indexes of `Bits` bits each packed into bytes, the first in the highest bits.
template <int Bits>
void packIndexes(const std::uint8_t* in, int n, std::uint8_t* out) {
  constexpr int per = 8 / Bits;
  int x = 0;
  for (; x + per <= n; x += per, ++out) {
    unsigned v = 0;
    for (int k = 0; k < per; ++k) v = v << Bits | in[x + k];
    *out = static_cast<std::uint8_t>(v);
  }
  if (x < n) {
    unsigned v = 0;
    for (int k = 0; k < per; ++k) v = v << Bits | (x + k < n ? in[x + k] : 0);
    *out = static_cast<std::uint8_t>(v);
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
    // Palette indexes are not numbers that predict each other: no filter.
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = s.raw.data() + (line + 1) * y;
      *out++ = 0;
      const std::uint8_t* in = p.index.data() + std::size_t(y) * width;
      if (bits == 8) {
        std::memcpy(out, in, width);
      } else if (bits == 4) {
        packIndexes<4>(in, width, out);
      } else if (bits == 2) {
        packIndexes<2>(in, width, out);
      } else {
        packIndexes<1>(in, width, out);
      }
    }
    return;
  }
  // Screen content (a PNG holds at most a limit's worth of colours, photographs go to JPEG) deflates
  // best unfiltered: text repeats byte for byte, and no filter keeps that (measured on desktop and
  // scrolling frames, smaller than the adaptive choice of filters by 11 % and faster).
  depth = 8;
  type = img.gray ? 0 : 2;
  const std::size_t line = std::size_t(width) * (img.gray ? 1 : 3);
  s.raw.resize((line + 1) * height);
  for (int y = 0; y < height; ++y) {
    std::uint8_t* out = s.raw.data() + (line + 1) * y;
    out[0] = 0;
    if (img.gray) {
      std::memcpy(out + 1, img.gray->pix.data() + std::size_t(y) * width, line);
    } else {
      pixelRows::packRGB(pixelAt(*img.picture, img.rect.left, img.rect.top + y), std::size_t(width), out + 1);
    }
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
                 std::optional<knownColours> known) {
  if (!inside(p, r)) return Error("tile: rectangle outside the picture");
  const std::size_t keep = buf.size();
  const std::int64_t area = r.area();
  const int q = opts.Quality, tq = textQuality(opts);
  // A count already made is made again only for the palette it did not keep.
  if (known && known->count >= 0 && known->count <= tileCodec::paletteMax && !known->paletted) known.reset();
  palettedPicture& own = local().paletted;
  const int n = known ? known->count : colourCount(p, r, colourLimit(area), &own);
  const palettedPicture& pal = known && known->paletted ? *known->paletted : own;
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
