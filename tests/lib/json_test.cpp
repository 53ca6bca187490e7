#include "agent/lib/json.h"

#include <gtest/gtest.h>

namespace vlm::json {
namespace {

struct Inner {
  std::string name;
  std::optional<bool> flag;
};
constexpr auto jsonFields(const Inner*) { return std::tuple{field("name", &Inner::name), field("flag", &Inner::flag)}; }

struct Outer {
  std::string server;
  bool locked = false;
  std::int32_t count = 0;
  double load = 0;
  std::vector<Inner> items;
  std::optional<std::vector<std::string>> nics;
  std::map<std::string, std::string> inputs;
  Raw extra;
};
constexpr auto jsonFields(const Outer*) {
  return std::tuple{field("server", &Outer::server),   field("locked", &Outer::locked, omitEmpty),
                    field("count", &Outer::count),     field("load", &Outer::load, omitEmpty),
                    field("items", &Outer::items),     field("nics", &Outer::nics),
                    field("inputs", &Outer::inputs, omitEmpty), field("extra", &Outer::extra, omitEmpty)};
}

TEST(Json, Smoke) {
  Outer o;
  o.server = "https://x";
  EXPECT_EQ(encode(o), R"({"server":"https://x","count":0,"items":[],"nics":null})");
  Outer back;
  ASSERT_FALSE(decode(R"({"SERVER":"a","items":[{"name":"n","flag":true}],"nics":[]})", back));
  EXPECT_EQ(back.server, "a");
  ASSERT_EQ(back.items.size(), 1u);
  EXPECT_TRUE(back.nics.has_value());
}

}  // namespace
}  // namespace vlm::json
