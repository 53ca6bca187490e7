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

/* ---- Pasteboard ---- */

/* Kinds of what vlm_clip_read finds. */
#define VLM_CLIP_NONE 0
#define VLM_CLIP_TEXT 1  /* UTF-8 text */
#define VLM_CLIP_PNG 2   /* a PNG picture */
#define VLM_CLIP_FILES 3 /* files (no buffer) */

/* The most bytes one read takes from the pasteboard: what lies beyond is not read, so the buffer
 * then holds the first VLM_CLIP_READ_MAX bytes. */
#define VLM_CLIP_READ_MAX (16u * 1024u * 1024u)

/* The pasteboard's change count: it grows at every change of the pasteboard, and is 0 only while
 * the pasteboard cannot be reached. */
uint64_t vlm_clip_count(void);
/* What the pasteboard holds, files first, then a picture (as PNG), then text: a buffer of *len
 * bytes that the caller frees with free(), *kind one of VLM_CLIP_*. None, with *len 0, for files,
 * an empty pasteboard, empty data and a read that failed (*kind VLM_CLIP_NONE then). */
uint8_t* vlm_clip_read(int* kind, size_t* len);
/* Clears the pasteboard, then puts the picture on it when png_len > 0 (the bytes as they are), else
 * the text when it is UTF-8. Returns the change count after the write; 0 when it failed. */
uint64_t vlm_clip_set(const uint8_t* text, size_t text_len, const uint8_t* png, size_t png_len);
/* Empties the pasteboard, whoever wrote it. */
void vlm_clip_clear(void);
/* Why the last read, write or clear made on this thread failed, once: a text the caller frees with
 * free(), or none. */
char* vlm_clip_error(void);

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

/* ---- Dialog windows of the `mac-ui` process ---- */

/* Each shows its window in the person's session on the calling thread (the process's main thread)
 * and returns once the window has gone. Texts are UTF-8; none or an empty text takes the window's
 * default. */

/* The call question, answered within `seconds`: 1 answered, 2 time-out, 0 declined (also when it
 * cannot be shown). */
int vlm_ui_ask(const char* who, int seconds);
/* Locks the screen at once: 0 locked, 1 not possible (the display was only turned off). */
int vlm_ui_lock(void);
/* The recording badge, until the process is killed; returns 1 only when it cannot be shown or its
 * display went away. */
int vlm_ui_badge(void);
/* The notice of kind number `kind` (0 connected, 1 lost, 2 failed, 3 disconnecting) for `seconds`:
 * 0 once it has gone (its time ended or the close button), 1 when it cannot be shown. */
int vlm_ui_toast(const char* text, int kind, int seconds);
/* The on-call box: 1 when the person pressed "Hang up", 0 when it cannot be shown or its display
 * went away. */
int vlm_ui_oncall(const char* who);
/* The drawing layer over the area (x, y, w, h in points, origin at the main display's top left),
 * drawing the commands read as JSON lines from standard input: 0 at the end of the input, 1 when
 * it cannot be shown. */
int vlm_ui_overlay(int x, int y, int w, int h);

/* ---- Sound: the computer's sound, the microphone and a speaker ----
 *
 * Each capture and each speaker is named by a handle the caller chooses (unique in the process).
 * A capture writes blocks of signed 16-bit mono samples at 16,000 per second, in the machine's byte
 * order, to the non-blocking descriptor it is given, which it owns from then on: what the descriptor
 * does not take is lost, and the capture closes it when it stops or breaks. A failure leaves a text
 * for the handle, read once with vlm_a_err. */

/* Starts capturing the computer's sound (the default output, less this process's own playback)
 * into `fd`; returns at once. A failure, now or later, closes `fd` and leaves a text. */
void vlm_snd_start(int handle, int fd);
/* Starts capturing the default microphone into `fd`: 0 started, 1 failed (`fd` closed, a text
 * left). */
int vlm_mic_start(int handle, int fd);
/* Opens a speaker on the default output: 0 opened, 1 failed (a text left). */
int vlm_spk_open(int handle);
/* Queues `count` signed 16-bit mono samples at 16,000 per second for playing; what goes beyond the
 * speaker's short queue is dropped. Unknown handles and counts of 0 or less are ignored. */
void vlm_spk_play(int handle, const int16_t* samples, int count);
/* Stops and forgets a speaker. */
void vlm_spk_close(int handle);
/* Stops and forgets a capture; its descriptor is closed. */
void vlm_a_stop(int handle);
/* The handle's last error text as a new string the caller frees, or none; reading removes it. */
char* vlm_a_err(int handle);

#ifdef __cplusplus
}
#endif
