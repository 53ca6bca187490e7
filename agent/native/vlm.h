// The native layer: plain C functions over the platform's facilities. Values and handles go in,
// 0/1 or counts come out, and buffers a function returns belong to the caller.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Video encoder

struct vlm_enc_impl;

// One encoder. After vlm_enc_frame the caller reads the frame from `out` (`len` bytes, an Annex B
// stream whose units each begin with 00 00 00 01) and `key`; the buffer stays the record's and is
// reused by the next frame.
typedef struct vlm_enc {
  uint8_t* out;
  size_t len;
  size_t cap;
  int key;     // the last frame was a key frame (it then begins with the parameter sets)
  int failed;  // the last frame could not be encoded
  int hevc;    // H.265 rather than H.264
  char engine[32];  // which encoder runs, for the log and the statistics
  struct vlm_enc_impl* impl;
} vlm_enc;

// An encoder of w x h (both even) at kbps kbit/s on average for about fps frames per second,
// H.265 when hevc is 1, else H.264; none when no encoder opens.
vlm_enc* vlm_enc_new(int w, int h, int kbps, int fps, int hevc);
// Encodes the top-left w x h pixels of an RGBA picture with `stride` bytes per row, taken `ms`
// milliseconds after the encoder was made; a key frame when force_key is 1. Returns 1 when the
// frame failed, else 0 (with len 0 when the encoder has nothing to give yet).
int vlm_enc_frame(vlm_enc* e, const uint8_t* rgba, int w, int h, int stride, int64_t ms, int force_key);
// Sets the average bit rate from the next frame on.
void vlm_enc_rate(vlm_enc* e, int kbps);
// Frees the encoder; none does nothing.
void vlm_enc_free(vlm_enc* e);

#ifdef __cplusplus
}
#endif
