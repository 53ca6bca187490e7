/*
 * Exercises writing and reading of records whose members are listed by a jsonFields overload.
 * encode and decode both go by that list, so one table sets the key names, the order of output and
 * which members are left out when empty. The pointer that the overloads take is unused and just
 * selects the record type. decode fills an existing record, so members that the input does not
 * mention keep their earlier values.
 */
#include "agent/lib/json.h"

#include <gtest/gtest.h>

namespace vlm::json {
namespace {

struct Key {
  std::string id;
  std::string password;
};
constexpr auto jsonFields(const Key*) { return std::tuple{field("id", &Key::id), field("password", &Key::password)}; }

struct Volume {
  std::string drive;
  // Listed without omitEmpty, so an absent value is written as null, whereas an absent keys list
  // is left out.
  std::optional<bool> isProtected;
  std::string status;
  std::int64_t percent = 0;
  std::optional<std::vector<Key>> keys;
};
constexpr auto jsonFields(const Volume*) {
  // The JSON key is a reserved word in C++, hence the different member name.
  return std::tuple{field("drive", &Volume::drive), field("protected", &Volume::isProtected),
                    field("status", &Volume::status, omitEmpty), field("percent", &Volume::percent, omitEmpty),
                    field("keys", &Volume::keys, omitEmpty)};
}

struct Doc {
  std::string name;
  bool locked = false;
  std::uint16_t port = 0;
  double load = 0;
  std::vector<Volume> volumes;
  std::optional<std::vector<std::string>> nics;
  std::map<std::string, std::string> inputs;
  // Holds JSON text that is written out unchanged and, when read, receives the member's source
  // text.
  Raw extra;
};
constexpr auto jsonFields(const Doc*) {
  return std::tuple{field("name", &Doc::name),       field("locked", &Doc::locked, omitEmpty),
                    field("port", &Doc::port),       field("load", &Doc::load, omitEmpty),
                    field("volumes", &Doc::volumes), field("nics", &Doc::nics),
                    field("inputs", &Doc::inputs, omitEmpty), field("extra", &Doc::extra, omitEmpty)};
}

TEST(JsonWrite, KeyOrderOmitAndNullRules) {
  Doc d;
  d.name = "mac";
  // Port 0 and the empty volumes are written because their fields lack omitEmpty; locked, load,
  // inputs and extra are empty and left out.
  EXPECT_EQ(encode(d), R"({"name":"mac","port":0,"volumes":[],"nics":null})");

  d.locked = true;
  d.load = 12.5;
  // Present but empty: this gives [] where an absent list gives null.
  d.nics = std::vector<std::string>{};
  d.volumes.push_back({"/", std::nullopt, "", 0, std::nullopt});
  d.volumes.push_back({"/Data", true, "On", 40, std::vector<Key>{{"K1", "p"}}});
  // std::map sorts its keys, so "a" is written first although "b" is given first here.
  d.inputs = {{"b", "2"}, {"a", "1"}};
  d.extra.text = R"({"x":[1,2]})";
  EXPECT_EQ(encode(d),
            R"({"name":"mac","locked":true,"port":0,"load":12.5,"volumes":[{"drive":"/","protected":null},)"
            R"({"drive":"/Data","protected":true,"status":"On","percent":40,"keys":[{"id":"K1","password":"p"}]}],)"
            R"("nics":[],"inputs":{"a":"1","b":"2"},"extra":{"x":[1,2]}})");
}

TEST(JsonWrite, IndentedLayout) {
  Doc d;
  d.name = "m";
  d.nics = std::vector<std::string>{"en0"};
  // Empty lists stay on one line as [], while a list with an item is broken over several lines.
  EXPECT_EQ(encode(d, 2), "{\n  \"name\": \"m\",\n  \"port\": 0,\n  \"volumes\": [],\n  \"nics\": [\n    \"en0\"\n  ]\n}");
}

TEST(JsonWrite, TextsAlwaysGiveValidJson) {
  Writer w;
  w.value(std::string_view("q\"\\\n\x01<\xff\xe2\x80\xa8 ok \xc3\xa9"));
  EXPECT_EQ(w.text(), "\"q\\\"\\\\\\n\\u0001<\\ufffd\\u2028 ok \xc3\xa9\"");
  auto back = Document::parse(w.text());
  ASSERT_TRUE(back) << back.error().message();

  Writer n;
  n.beginArray().value(std::numeric_limits<double>::infinity()).value(-3).value(std::uint64_t{18446744073709551615u}).endArray();
  // JSON has no infinity, so null stands in. The largest 64-bit value keeps all its digits, which
  // a detour through double would lose.
  EXPECT_EQ(n.text(), "[null,-3,18446744073709551615]");
}

TEST(JsonRead, KeysWithoutRegardToCaseExactFirstUnknownIgnored) {
  Doc d;
  ASSERT_FALSE(decode(R"({"NAME":"upper","Port":8443,"unknown":{"deep":[1]},"Volumes":[{"DRIVE":"/","keys":null}]})", d));
  EXPECT_EQ(d.name, "upper");
  EXPECT_EQ(d.port, 8443);
  ASSERT_EQ(d.volumes.size(), 1u);
  EXPECT_FALSE(d.volumes[0].keys.has_value());

  Doc e;
  ASSERT_FALSE(decode(R"({"name":"exact","NAME":"folded"})", e));
  EXPECT_EQ(e.name, "folded");  // the later member wins, as with any repeated key
  Doc f;
  ASSERT_FALSE(decode(R"({"NAME":"folded","name":"exact"})", f));
  EXPECT_EQ(f.name, "exact");
}

TEST(JsonRead, NullKeepsValueMissingKeepsValue) {
  Doc d;
  d.name = "before";
  d.nics = std::vector<std::string>{"x"};
  ASSERT_FALSE(decode(R"({"name":null,"nics":null})", d));
  // A plain string cannot be absent, so null leaves it alone.
  EXPECT_EQ(d.name, "before");
  EXPECT_FALSE(d.nics.has_value());  // an optional member becomes absent
  ASSERT_FALSE(decode(R"({"nics":[]})", d));
  ASSERT_TRUE(d.nics.has_value());
  EXPECT_TRUE(d.nics->empty());
}

TEST(JsonRead, WrongTypesFailUnlessLenient) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":5})", "name: expected a string, got an integer"},
      {R"({"locked":"yes"})", "locked: expected true or false, got a string"},
      {R"({"port":1.5})", "port: expected an integer, got a number"},
      {R"({"port":70000})", "port: expected a positive integer in range"},
      {R"({"port":-1})", "port: expected a positive integer in range"},
      {R"({"volumes":{}})", "volumes: expected a list, got an object"},
      {R"({"volumes":[{"percent":"x"}]})", "volumes[0].percent: expected an integer, got a string"},
      {R"([1])", "value: expected an object, got a list"},
  };
  // Each message starts with the path to the value, such as volumes[0].percent, or with "value"
  // for the root. 70000 fails because port has 16 bits and ends at 65535.
  for (const auto& c : cases) {
    Doc d;
    Error err = decode(c.text, d);
    EXPECT_EQ(err.message(), c.error) << c.text;
  }
  Doc d;
  // Lenient decoding skips the member of the wrong type and goes on, so port is still read.
  EXPECT_FALSE(decode(R"({"name":5,"port":7})", d, {.lenient = true}));
  EXPECT_EQ(d.port, 7);
}

TEST(JsonRead, HostileInputFailsCleanly) {
  Doc d;
  EXPECT_TRUE(decode("", d).message().starts_with("invalid JSON: "));
  EXPECT_TRUE(decode(R"({"name":"x")", d).message().starts_with("invalid JSON: "));
  // Reading rejects a byte that is not UTF-8, where the writer replaces it.
  EXPECT_TRUE(decode("{\"name\":\"\xff\"}", d).message().starts_with("invalid JSON: "));
  std::string deep(100000, '[');
  // The brackets are also never closed, but the depth limit is what gets reported.
  EXPECT_EQ(decode(deep, d).message(), "invalid JSON: nested too deeply");
  // Brackets inside strings do not count as nesting.
  Doc s;
  EXPECT_FALSE(decode(R"({"name":")" + std::string(1000, '[') + R"("})", s));
  EXPECT_EQ(s.name.size(), 1000u);
}

TEST(JsonRead, DynamicLookupAndRawPassThrough) {
  auto doc = Document::parse(R"({"Type":"ask","data":{"b":1,"a":[true,null]}})");
  ASSERT_TRUE(doc);
  // The lookup ignores case as well: the key in the text is "Type".
  auto type = doc->root().get("type");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->string(), "ask");
  EXPECT_FALSE(doc->root().get("missing"));
  Doc d;
  ASSERT_FALSE(decode(R"({"extra":{"b":1,"a":[true,null]}})", d));
  EXPECT_EQ(d.extra.text, R"({"b":1,"a":[true,null]})");  // member order kept
}

TEST(JsonRoundTrip, EncodeThenDecodeGivesTheSameRecord) {
  Doc d;
  d.name = "x\u00e9\n";
  d.port = 65535;
  d.load = 0.1;
  d.volumes.push_back({"/", false, "Off", 100, std::vector<Key>{{"a", "b"}}});
  d.inputs = {{"k", "v"}};
  Doc back;
  ASSERT_FALSE(decode(encode(d), back));
  // The records have no operator==, so their encoded texts are compared.
  EXPECT_EQ(encode(back), encode(d));
  // 0.1 has no exact binary form, so exact equality shows that enough digits were written to
  // restore the same double.
  EXPECT_EQ(back.load, 0.1);
}

}  // namespace
}  // namespace vlm::json
