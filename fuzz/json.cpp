// The JSON reader and writer: any input parses or fails cleanly; a parsed document writes out as
// text that reads back to the same text; any bytes written as a text value give valid JSON; a
// record decoded from the input encodes to a fixed point.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/lib/json.h"
#include "fuzz/check.h"

namespace {

using namespace vlm;

struct Inner {
  std::string name;
  std::uint8_t small = 0;
  std::int16_t signed_small = 0;
};
constexpr auto jsonFields(const Inner*) {
  using json::field;
  return std::tuple{field("name", &Inner::name), field("small", &Inner::small),
                    field("signed_small", &Inner::signed_small)};
}

// A record with every member kind the reader supports.
struct Sample {
  std::string text;
  bool flag = false;
  std::int64_t count = 0;
  std::uint64_t size = 0;
  std::int32_t mid = 0;
  std::vector<std::string> list;
  std::map<std::string, std::int64_t> table;
  std::optional<std::vector<std::int64_t>> maybe;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  std::shared_ptr<Sample> next;
  json::Raw raw;
};
constexpr auto jsonFields(const Sample*) {
  using json::field, json::omitEmpty;
  using S = Sample;
  return std::tuple{field("text", &S::text),   field("flag", &S::flag),     field("count", &S::count),
                    field("size", &S::size),   field("mid", &S::mid),       field("list", &S::list),
                    field("table", &S::table), field("maybe", &S::maybe),   field("inner", &S::inner),
                    field("inners", &S::inners), field("next", &S::next, omitEmpty),
                    field("raw", &S::raw, omitEmpty)};
}

// Every accessor on every node; an object's own keys always find a member.
void walk(json::Value v) {
  std::int64_t i;
  std::uint64_t u;
  double d;
  switch (v.kind()) {
    case json::Kind::boolean: (void)v.boolean(); break;
    case json::Kind::string: (void)v.string(); break;
    case json::Kind::integer:
      FUZZ_CHECK(v.toInt64(i) || v.toUint64(u));
      if (v.toInt64(i) && i >= 0) FUZZ_CHECK(v.toUint64(u) && u == static_cast<std::uint64_t>(i));
      FUZZ_CHECK(v.toDouble(d));
      break;
    case json::Kind::number:
      FUZZ_CHECK(v.toDouble(d));
      FUZZ_CHECK(!v.toInt64(i) && !v.toUint64(u));
      break;
    case json::Kind::array:
      for (std::size_t k = 0; k < v.size(); ++k) walk(v.element(k));
      break;
    case json::Kind::object:
      for (std::size_t k = 0; k < v.size(); ++k) {
        FUZZ_CHECK(v.get(v.memberKey(k)).has_value());
        walk(v.memberValue(k));
      }
      break;
    case json::Kind::null: break;
  }
  (void)json::kindName(v.kind());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = vlm::fuzz::text(data, size);

  json::Writer w;
  w.value(in);
  auto quoted = json::Document::parse(w.text());
  FUZZ_CHECK(quoted && quoted->root().kind() == json::Kind::string);

  if (auto doc = json::Document::parse(in)) {
    walk(doc->root());
    std::string once = doc->root().dump();
    auto again = json::Document::parse(once);
    FUZZ_CHECK(again && again->root().dump() == once);
    FUZZ_CHECK(json::Document::parse(json::Writer().raw(once).text()));
  }

  for (bool lenient : {false, true}) {
    Sample s;
    if (json::decode(in, s, {.lenient = lenient})) continue;
    std::string first = json::encode(s);
    Sample back;
    FUZZ_CHECK(!json::decode(first, back));
    FUZZ_CHECK(json::encode(back) == first);
    FUZZ_CHECK(json::encode(back, 2).size() >= first.size());
  }
  return 0;
}
