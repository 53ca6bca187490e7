// What one remote session is made of: the screen source, the video encoder, the input injector, the
// sound source and the file operations, each behind a small interface so that a session can run on
// fakes in tests. One factory makes all of them for one session, as owned objects; the session
// destroys them when it ends. Interfaces only for now: the session engine fills them in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/lib/context.h"
#include "agent/lib/error.h"

namespace vlm {

// One captured picture of a screen, 32-bit BGRA rows.
struct ScreenFrame {
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  std::vector<std::uint8_t> pixels;
  // Rectangles that changed since the previous frame: x, y, width, height each.
  std::vector<std::array<int, 4>> changed;
};

class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Captures the current picture. Fails when the screen cannot be read (no display, revoked).
  virtual Result<ScreenFrame> capture(const Context& ctx) = 0;
  // The screens this source can show, by index; 0 is the main one.
  virtual int screenCount() const = 0;
  // Switches to screen `index`; the next capture is a whole picture.
  virtual Error selectScreen(int index) = 0;
};

// One encoded picture, ready to be framed for the channel.
struct EncodedFrame {
  bool key = false;  // decodable without the frames before it
  std::string data;
};

class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // Encodes `frame`; a key frame when `key` or when the encoder needs one.
  virtual Result<EncodedFrame> encode(const ScreenFrame& frame, bool key) = 0;
  // Aims at `bitsPerSecond` from the next frame on.
  virtual void setBitrate(std::int64_t bitsPerSecond) = 0;
};

// One input event from the viewer, in the screen's pixels.
struct InputEvent {
  enum class Kind { pointerMove, pointerButton, wheel, key, text } kind = Kind::pointerMove;
  int x = 0, y = 0;
  int button = 0;  // 1 left, 2 middle, 3 right
  bool down = false;
  std::uint32_t keyCode = 0;
  std::string text;
};

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Plays `event` into the person's session. Fails when input cannot be injected there.
  virtual Error inject(const InputEvent& event) = 0;
  // Lets go of every key and button this injector holds down (the session ended mid-press).
  virtual void releaseAll() = 0;
};

class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Blocks for the next block of interleaved 16-bit samples; fails when `ctx` ends or the sound
  // server goes away.
  virtual Result<std::vector<std::int16_t>> read(const Context& ctx) = 0;
  virtual int sampleRate() const = 0;
  virtual int channels() const = 0;
};

struct FileEntry {
  std::string name;
  bool directory = false;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // seconds since the Unix epoch
};

class FileOperations {
 public:
  virtual ~FileOperations() = default;
  virtual Result<std::vector<FileEntry>> list(const std::string& path) = 0;
  // Reads up to `length` bytes at `offset`; fewer at the end of the file.
  virtual Result<std::string> read(const std::string& path, std::int64_t offset, std::size_t length) = 0;
  virtual Error write(const std::string& path, std::int64_t offset, std::string_view data) = 0;
  virtual Error remove(const std::string& path) = 0;
  virtual Error makeFolder(const std::string& path) = 0;
};

// Makes the parts of one session; the session owns what it gets. The real factory is built by the
// helper's entry for the person's GUI session; tests hand in one that makes fakes (each fake beside
// its interface's header once the parts get headers of their own).
class SessionFactory {
 public:
  virtual ~SessionFactory() = default;
  virtual Result<std::unique_ptr<ScreenSource>> screenSource() = 0;
  virtual Result<std::unique_ptr<VideoEncoder>> videoEncoder(int width, int height) = 0;
  virtual Result<std::unique_ptr<InputInjector>> inputInjector() = 0;
  virtual Result<std::unique_ptr<AudioSource>> audioSource() = 0;
  virtual std::unique_ptr<FileOperations> fileOperations() = 0;
};

}  // namespace vlm
