/* The native seam of the screen source and the input layer: plain C values and handles, answers of
 * 0/1 or a count, buffers owned by the caller. Everything above it is portable; one implementation
 * per platform (linux/ on X11, fake/ for tests) is chosen at link time. */
#pragma once

#include <stddef.h>

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One display. Bounds in global points, origin at the top left of the main display; pw, ph the
 * current mode in pixels (the point size when that cannot be read). */
typedef struct vlm_display {
  int32_t x, y, w, h;
  int32_t pw, ph;
  uint32_t id;
  int32_t primary; /* 1 for the main display */
} vlm_display;

/* The most displays vlm_displays reports. */
#define VLM_MAX_DISPLAYS 16

/* Status of vlm_capture. */
#define VLM_CAPTURE_FAILED 0   /* nothing could be drawn */
#define VLM_CAPTURE_STREAM 1   /* drawn from the continuous capture path */
#define VLM_CAPTURE_IMAGE 2    /* drawn from one-off display images */
#define VLM_CAPTURE_REFUSED 3  /* refused, or backing off after a refusal */
#define VLM_CAPTURE_STARTING 4 /* a capture is starting, no picture yet */

/* Kinds of vlm_mouse. */
#define VLM_MOUSE_MOVE 0
#define VLM_MOUSE_DOWN 1
#define VLM_MOUSE_UP 2
#define VLM_MOUSE_DRAG 3

/* Modifier flags of mouse, wheel and key events. */
#define VLM_FLAG_SHIFT 0x20000u
#define VLM_FLAG_CONTROL 0x40000u
#define VLM_FLAG_OPTION 0x80000u
#define VLM_FLAG_COMMAND 0x100000u

/* Writes up to `cap` displays, the main one first, mirrors left out; returns how many. */
int vlm_displays(vlm_display* buf, int cap);

/* Draws the displays that overlap the area (x, y, w, h in points) into `pix`, pw x ph RGBA pixels
 * (alpha 255), the pointer too when `cursor` is 1. Returns the number drawn; *status is one of
 * VLM_CAPTURE_*. */
int vlm_capture(const vlm_display* disp, int n, int x, int y, int w, int h, uint8_t* pix, int pw, int ph,
                int cursor, int* status);

/* ---- Changes of the screen ---- */

/* Starts following where the screen changes (the first call of a process); `changed` is then
 * called, on a thread of the native layer and with `arg`, each time something is drawn after the
 * last capture. A later call replaces the callback; null takes it back, and once a call returns it
 * is not called any more. Returns 1 when the system reports its changes, 0 when it cannot
 * (captures then redraw everything). */
int vlm_changes_start(void (*changed)(void* arg), void* arg);

/* As vlm_capture, with `keep` 1 when `pix` holds what the last call drew for the same displays,
 * area, size and cursor flag: then only what changed since is drawn again. *changed is 0 when
 * nothing was drawn (the picture stands as it was), 1 when parts were and 2 when all was. */
int vlm_capture_changes(const vlm_display* disp, int n, int x, int y, int w, int h, uint8_t* pix, int pw, int ph,
                        int cursor, int keep, int* status, int* changed);

/* Renders the notice picture (title, then text, both UTF-8) into `pix`, w x h RGBA pixels. */
void vlm_notice(uint8_t* pix, int w, int h, const char* title, const char* text);

/* 1 when the screen may be captured. */
int vlm_can_capture(void);
/* Asks the system for capture access. */
void vlm_ask_capture(void);
/* The pointer position in global points; 0, 0 when unknown. */
void vlm_cursor_pos(double* x, double* y);

/* The capture back-off: the time of the last refusal as Unix seconds (0: none) and its length. */
void vlm_sck_set(double at, double wait);
double vlm_sck_refused_unix(void);
double vlm_sck_backoff(void);

/* 1 when input events may be posted. */
int vlm_can_input(void);
/* Asks the system for input access. */
void vlm_ask_input(void);

/* A pointer event at (x, y) in global points; button 0 left, 1 middle, 2 right. */
void vlm_mouse(int kind, int button, double x, double y, int clicks, uint64_t flags);
/* A key event for a key code of the key table. */
void vlm_key(int code, int down, uint64_t flags);
/* A wheel turn of `lines` lines; negative scrolls down. */
void vlm_scroll(int lines, uint64_t flags);
/* Types `count` UTF-16 units as text. */
void vlm_type(const uint16_t* units, int count);
/* Gives back what the input layer borrowed from the system to type (keys lent to characters the
 * keyboard lacks); the screen source calls it when its session ends. Nothing where nothing is
 * borrowed. */
void vlm_input_reset(void);

/* ---- Video encoder ---- */

struct vlm_enc_impl;

/* One encoder. After vlm_enc_frame the caller reads the frame from `out` (`len` bytes, an Annex B
 * stream whose units each begin with 00 00 00 01) and `key`; the buffer stays the record's and is
 * reused by the next frame. */
typedef struct vlm_enc {
  uint8_t* out;
  size_t len;
  size_t cap;
  int key;     /* the last frame was a key frame (it then begins with the parameter sets) */
  int failed;  /* the last frame could not be encoded */
  int hevc;    /* H.265 rather than H.264 */
  char engine[32];  /* which encoder runs, for the log and the statistics */
  struct vlm_enc_impl* impl;
} vlm_enc;

/* An encoder of w x h (both even) at kbps kbit/s on average for about fps frames per second,
 * H.265 when hevc is 1, else H.264; none when no encoder opens. */
vlm_enc* vlm_enc_new(int w, int h, int kbps, int fps, int hevc);
/* Encodes the top-left w x h pixels of an RGBA picture with `stride` bytes per row, taken `ms`
 * milliseconds after the encoder was made; a key frame when force_key is 1. Returns 1 when the
 * frame failed, else 0 (with len 0 when the encoder has nothing to give yet). */
int vlm_enc_frame(vlm_enc* e, const uint8_t* rgba, int w, int h, int stride, int64_t ms, int force_key);
/* Sets the average bit rate from the next frame on. */
void vlm_enc_rate(vlm_enc* e, int kbps);
/* Frees the encoder; none does nothing. */
void vlm_enc_free(vlm_enc* e);

#ifdef __cplusplus
}
#endif
