#include "agent/native/linux/ink.h"

#include <algorithm>

#include "agent/lib/json.h"

namespace vlm::ink {

namespace {

int hexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

double number(const json::Value& cmd, std::string_view key) {
  double d = 0;
  if (auto v = cmd.get(key)) (void)v->toDouble(d);
  return d;
}

bool truth(const json::Value& cmd, std::string_view key) {
  auto v = cmd.get(key);
  if (!v) return false;
  if (v->kind() == json::Kind::boolean) return v->boolean();
  double d = 0;
  return v->toDouble(d) && d != 0;
}

}  // namespace

rgb parseColour(std::string_view c) {
  if (c.size() != 7) return defaultColour;
  int v[6];
  for (int i = 0; i < 6; i++)
    if ((v[i] = hexDigit(c[i + 1])) < 0) return defaultColour;
  return {(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0};
}

change layer::apply(std::string_view line) {
  auto doc = json::Document::parse(line);
  if (!doc || doc->root().kind() != json::Kind::object) return {};
  json::Value cmd = doc->root();
  std::string_view op;
  if (auto v = cmd.get("op"); v && v->kind() == json::Kind::string) op = v->string();

  if (op == "pts") {
    double id = number(cmd, "id");
    auto it = std::find_if(strokes_.begin(), strokes_.end(), [&](const stroke& s) { return s.id == id; });
    if (it == strokes_.end()) {
      if (strokes_.size() >= maxStrokes) return {};
      std::string_view c;
      if (auto v = cmd.get("c"); v && v->kind() == json::Kind::string) c = v->string();
      strokes_.push_back({id, parseColour(c), number(cmd, "w"), {}});
      it = strokes_.end() - 1;
    }
    auto p = cmd.get("p");
    if (!p || p->kind() != json::Kind::array || it->p.size() >= maxNumbers) return {};
    std::vector<double> more(p->size());
    for (std::size_t i = 0; i < more.size(); i++)
      if (!p->element(i).toDouble(more[i])) return {};  // a list that is not all numbers is not taken
    std::size_t from = it->p.size();
    it->p.insert(it->p.end(), more.begin(), more.end());
    for (std::size_t i = from - from % 2; i + 1 < it->p.size(); i += 2) {
      it->minX = std::min(it->minX, it->p[i]), it->maxX = std::max(it->maxX, it->p[i]);
      it->minY = std::min(it->minY, it->p[i + 1]), it->maxY = std::max(it->maxY, it->p[i + 1]);
    }
    if (more.empty()) return {};
    return {.what = change::grew, .stroke = static_cast<std::size_t>(it - strokes_.begin()), .from = from};
  }
  if (op == "undo") {
    if (!strokes_.empty()) strokes_.pop_back();
    return {.what = change::all};
  }
  if (op == "clear") {
    strokes_.clear();
    return {.what = change::all};
  }
  if (op == "board") {
    board_ = truth(cmd, "on");
    return {.what = change::all};
  }
  if (op == "laser") {
    double x = number(cmd, "x"), y = number(cmd, "y");
    return {.what = change::laser, .shown = x >= 0, .x = x, .y = y};
  }
  return {};
}

void lineReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& take) {
  while (!bytes.empty()) {
    std::size_t nl = bytes.find('\n');
    std::string_view piece = bytes.substr(0, nl);
    if (!skipping_) {
      if (buf_.size() + piece.size() > lineLimit) {
        skipping_ = true;
        buf_.clear();
      } else {
        buf_.append(piece);
      }
    }
    if (nl == std::string_view::npos) return;
    if (!skipping_) take(buf_);
    buf_.clear();
    skipping_ = false;
    bytes.remove_prefix(nl + 1);
  }
}

}  // namespace vlm::ink
