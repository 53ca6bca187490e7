// Switches and readings of the X11 layer for its own tests and benchmarks; not part of the seam.
#pragma once

#include <cstdint>
#include <vector>

namespace vlm::x11 {

// Capture through MIT-SHM when the server offers it (the default), or always through XGetImage.
void useShm(bool on);
// Whether the last vlm_capture read through shared memory.
bool lastCaptureUsedShm();
// Pixels the captures have read from the server since the process started.
std::uint64_t capturedPixels();
// The sizes in UTF-16 units of the chunks that the last vlm_type call typed.
std::vector<int> lastTypeChunks();
// Drops the clipboard's X connection once the requests before it are done; the selection thread
// opens a new one to $DISPLAY at once.
void clipReconnect();

}  // namespace vlm::x11
