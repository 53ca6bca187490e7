// The notice picture: a dark blue field with a bold title and the text below it, white, laid out
// 80 pixels in from every edge, drawn with Pango on a Cairo surface over the caller's buffer.
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "agent/native/vlm.h"

namespace {

constexpr int marginPx = 80;
constexpr double titlePx = 34, textPx = 22;
constexpr double background[3] = {16 / 255.0, 28 / 255.0, 48 / 255.0};

PangoAttribute* ranged(PangoAttribute* a, std::size_t start, std::size_t end) {
  a->start_index = static_cast<guint>(start);
  a->end_index = static_cast<guint>(end);
  return a;
}

}  // namespace

extern "C" void vlm_notice(std::uint8_t* pix, int w, int h, const char* title, const char* text) {
  if (!pix || w <= 0 || h <= 0) return;
  // Cairo's 32-bit format is native-endian XRGB; it is turned into RGBA in place afterwards.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(pix, CAIRO_FORMAT_RGB24, w, h, w * 4);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    std::memset(pix, 0, static_cast<std::size_t>(w) * h * 4);
    return;
  }
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, background[0], background[1], background[2]);
  cairo_paint(cr);

  std::string t = title ? title : "", body = text ? text : "";
  std::string all = t + "\n\n" + body;
  // A font map of this call's own, released with it: the shared default one lives in thread-local
  // storage and keeps its font patterns until the process ends.
  PangoFontMap* fonts = pango_cairo_font_map_new();
  PangoContext* context = pango_font_map_create_context(fonts);
  pango_cairo_update_context(cr, context);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_text(layout, all.c_str(), static_cast<int>(all.size()));
  pango_layout_set_width(layout, (w - 2 * marginPx > 0 ? w - 2 * marginPx : 1) * PANGO_SCALE);
  pango_layout_set_height(layout, (h - 2 * marginPx > 0 ? h - 2 * marginPx : 1) * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);

  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(font, textPx * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  PangoAttrList* attrs = pango_attr_list_new();
  std::size_t titleEnd = t.size() + 2;  // the title and its two line breaks
  pango_attr_list_insert(attrs, ranged(pango_attr_weight_new(PANGO_WEIGHT_BOLD), 0, titleEnd));
  pango_attr_list_insert(attrs, ranged(pango_attr_size_new_absolute(static_cast<int>(titlePx * PANGO_SCALE)), 0, titleEnd));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  pango_font_description_free(font);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_move_to(cr, marginPx, marginPx);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  g_object_unref(context);
  g_object_unref(fonts);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  cairo_surface_destroy(surface);

  auto* px = reinterpret_cast<std::uint32_t*>(pix);
  for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; i++) {
    std::uint32_t v = px[i];  // 0x00RRGGBB
    px[i] = ((v >> 16) & 0xFF) | (v & 0xFF00) | ((v & 0xFF) << 16) | 0xFF000000u;
  }
}
