// The sound part of the fake native layer: captures whose blocks the test writes, speakers that
// keep what they were given, and starts that fail as the test says. Unlike the rest of the fake
// layer it is locked: the code under test starts and stops captures on tasks of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vlm::fake {

// How the next starts of each kind go: none succeeds; a text fails with that text (an empty text
// fails without one). A computer-sound capture fails as the real one does, after starting, by
// closing its descriptor.
struct audioScript {
  std::optional<std::string> sound, microphone, speaker;
};

// Starts afresh: no capture, no speaker, nothing scripted.
void audioReset();
void scriptAudio(audioScript s);

// The handles of the captures that run now, in the order they started.
std::vector<int> soundCaptures();
std::vector<int> micCaptures();
// Writes samples to a running capture's descriptor, as its system thread would; false when the
// capture is not running or its pipe had no room.
bool feedCapture(int handle, const std::vector<std::int16_t>& samples);
// Bytes written to a running capture's pipe and not yet read from it (0 when it is not running).
std::size_t capturePending(int handle);
// Breaks a running capture as the system does: its text is kept and its descriptor closed.
void breakCapture(int handle, const std::string& text);

// The handles of the open speakers, and everything a speaker (open or closed) was given to play.
std::vector<int> openSpeakers();
std::vector<std::int16_t> played(int handle);

// How many captures and speakers were ever started, and how many of them were stopped.
struct audioCounts {
  int soundStarts = 0, micStarts = 0, speakerOpens = 0;
  int stops = 0, speakerCloses = 0;
};
audioCounts audioCalls();

// Waits at most `limit` until `done()` holds, looking again after every call into the fake and
// every few milliseconds; says whether it held. `done` may call the functions above.
bool awaitAudio(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vlm::fake
