/*
 * Writes JSON into a growing string, and reads it through light views over a parsed tree. On the
 * writing side beforeValue puts the separators, so callers only open, name, fill and close, and
 * the order of those calls is up to them. On the reading side Document::parse limits the nesting,
 * builds the tree and owns it, while a Value is a pointer into that tree and must not outlive it.
 * The functions in detail build paths such as "a.b[3]" and the error texts that carry them.
 */
#include "agent/lib/json.h"

#include "agent/lib/text.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace vlm::json {

using njson = nlohmann::ordered_json;

// ---- Writer ----

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain ASCII is copied in whole runs; only the byte that ends a run goes through the slower
    // cases below.
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      std::size_t j = i;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
      }
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t n = decodeUtf8(s, i, cp);
    // A byte that starts no valid sequence is replaced alone, and decoding resumes at the next
    // byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript; escape them.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void Writer::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

// Places the comma and line break before a member or element. A key does this for its whole member
// and sets afterKey_, so the value that follows adds nothing: in {"a":1,"b":2} the comma is
// written by key("b").
void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_.push_back(',');
  if (indent_ > 0) newline(stack_.size());
}

Writer& Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
  return *this;
}

// Needs an open container, since it reads the top of the stack. The level is popped before the
// line break so that the closer lines up with the parent's depth; an empty container stays "{}" or
// "[]".
void Writer::close(char closer) {
  bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && indent_ > 0) newline(stack_.size());
  out_.push_back(closer);
}

Writer& Writer::endObject() {
  close('}');
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
  return *this;
}

Writer& Writer::endArray() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(std::int64_t n) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::value(std::uint64_t n) {
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::value(double d) {
  // JSON has no NaN or infinity. This test comes before beforeValue because null() calls that too,
  // and a second call would add another comma.
  if (!std::isfinite(d)) return null();
  beforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", d);
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text goes in as it is, without new indentation, so it has to be exactly one complete JSON
// value.
Writer& Writer::raw(std::string_view jsonText) {
  beforeValue();
  out_.append(jsonText);
  return *this;
}

// ---- Reading ----

namespace {
const njson& node(const void* p) { return *static_cast<const njson*>(p); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Deepest nesting of brackets outside strings; stops counting once past `limit`.
int nestingDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') {
      // Stops at limit + 1: with limit 2, "[[[" returns 3 whatever follows.
      if (++depth > deepest && (deepest = depth) > limit) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}
}  // namespace

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::null: return "null";
    case Kind::boolean: return "true or false";
    case Kind::integer: return "an integer";
    case Kind::number: return "a number";
    case Kind::string: return "a string";
    case Kind::array: return "a list";
    case Kind::object: return "an object";
  }
  return "a value";
}

Kind Value::kind() const {
  const njson& j = node(node_);
  switch (j.type()) {
    case njson::value_t::boolean: return Kind::boolean;
    case njson::value_t::number_integer:
    case njson::value_t::number_unsigned: return Kind::integer;
    case njson::value_t::number_float: return Kind::number;
    case njson::value_t::string: return Kind::string;
    case njson::value_t::array: return Kind::array;
    case njson::value_t::object: return Kind::object;
    default: return Kind::null;
  }
}

bool Value::boolean() const { return node(node_).get<bool>(); }

std::string_view Value::string() const { return node(node_).get_ref<const std::string&>(); }

bool Value::toInt64(std::int64_t& out) const {
  const njson& j = node(node_);
  // The library reports unsigned numbers as integers too, hence the second test. Parsed integers
  // without a minus sign are stored unsigned, so 5 takes the branch below, where
  // 9223372036854775808 is refused as one past the largest int64.
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    out = j.get<std::int64_t>();
    return true;
  }
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

bool Value::toUint64(std::uint64_t& out) const {
  const njson& j = node(node_);
  if (j.is_number_unsigned()) {
    out = j.get<std::uint64_t>();
    return true;
  }
  if (j.is_number_integer()) {
    auto n = j.get<std::int64_t>();
    if (n < 0) return false;
    out = static_cast<std::uint64_t>(n);
    return true;
  }
  return false;
}

bool Value::toDouble(double& out) const {
  const njson& j = node(node_);
  if (!j.is_number()) return false;
  out = j.get<double>();
  return true;
}

std::size_t Value::size() const {
  const njson& j = node(node_);
  // The library gives a scalar such as a string or number the size 1; here only containers have a
  // size.
  return (j.is_array() || j.is_object()) ? j.size() : 0;
}

// The index is not checked, so i has to be below size().
Value Value::element(std::size_t i) const { return Value(&node(node_).get_ref<const njson::array_t&>()[i]); }

std::string_view Value::memberKey(std::size_t i) const {
  // ordered_json keeps its members in a vector, in the order of the text, so the i-th is reached
  // by iterator arithmetic; i has to be below size().
  return (node(node_).get_ref<const njson::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->first;
}

Value Value::memberValue(std::size_t i) const {
  return Value(&(node(node_).get_ref<const njson::object_t&>().begin() + static_cast<std::ptrdiff_t>(i))->second);
}

std::optional<Value> Value::get(std::string_view key) const {
  const njson& j = node(node_);
  if (!j.is_object()) return std::nullopt;
  const auto& members = j.get_ref<const njson::object_t&>();
  // An exact match wins wherever it stands; only then is case ignored: in {"Name":1,"name":2},
  // "name" finds 2 and "NAME" finds 1.
  for (const auto& m : members)
    if (m.first == key) return Value(&m.second);
  for (const auto& m : members)
    if (detail::equalFold(m.first, key)) return Value(&m.second);
  return std::nullopt;
}

std::string Value::dump() const {
  // Replacement keeps dump from throwing on texts that are not UTF-8 (a parsed document has none).
  return node(node_).dump(-1, ' ', false, njson::error_handler_t::replace);
}

struct Document::Impl {
  njson root;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as the unique_ptr needs that to delete it. A move keeps
// the tree at its heap address, so Values taken earlier stay valid while the new owner holds it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::root() const { return Value(&impl_->root); }

Result<Document> Document::parse(std::string_view text) {
  // Measured on the raw text, before a tree is built. Stray closers can lower the count, but the
  // parser rejects the text at the first of them.
  if (nestingDepth(text, maxDepth) > maxDepth) return fail("invalid JSON: nested too deeply");
  auto impl = std::make_unique<Impl>();
  try {
    impl->root = njson::parse(text.begin(), text.end());
  } catch (const njson::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string_view::npos)
      what.remove_prefix(close + 2);
    return fail(fmt::format("invalid JSON: {}", what));
  }
  return Document(std::move(impl));
}

namespace detail {

// Folds ASCII letters only; other bytes have to be equal.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// With an empty path, as for the root, this reads "value: expected a string, got an integer".
Error typeError(const std::string& path, std::string_view want, Kind got) {
  return Error(fmt::format("{}: expected {}, got {}", path.empty() ? "value" : path, want, kindName(got)));
}

Error rangeError(const std::string& path, std::string_view type) {
  return Error(fmt::format("{}: expected {} in range", path.empty() ? "value" : path, type));
}

std::string childPath(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string indexPath(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

}  // namespace detail

}  // namespace vlm::json
