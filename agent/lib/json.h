// JSON for every record: written in a declared key order with omit-empty rules, read with keys
// matched without regard to case and unknown keys ignored.
//
// A record declares its fields once, next to its definition, with an ADL hook:
//
//   struct Config { std::string server; bool uninstall_locked = false; };
//   constexpr auto jsonFields(const Config*) {
//     return std::tuple{json::field("server", &Config::server),
//                       json::field("uninstall_locked", &Config::uninstall_locked, json::omitEmpty)};
//   }
//
// Then json::encode(config) and json::decode(text, config) do the rest. Member types: text, bool,
// integers, double, std::vector, std::map<std::string, T>, std::optional (absent or null versus
// present), std::shared_ptr (the same, for a record that holds one of its own kind), json::Raw, and
// other records. std::optional<std::vector<T>> tells a null list from an
// empty one.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "agent/lib/error.h"

namespace vlm::json {

// ---- Writing ----

// Emits JSON text. Texts are escaped; invalid UTF-8 becomes U+FFFD, so any input gives valid JSON.
// With indent > 0 the layout is one member or element per line, empty containers as {} and [].
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  // The next value belongs to this key.
  Writer& key(std::string_view k);

  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(std::int64_t n);
  Writer& value(std::uint64_t n);
  Writer& value(int n) { return value(static_cast<std::int64_t>(n)); }
  // Non-finite numbers have no JSON form and are written as null.
  Writer& value(double d);
  Writer& null();
  // A value that is JSON text already (trusted to be valid).
  Writer& raw(std::string_view jsonText);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);
  void close(char closer);

  int indent_;
  std::string out_;
  struct Level {
    bool object;
    std::size_t count;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends `s` as a JSON string literal (quotes included) to `out`.
void appendQuoted(std::string& out, std::string_view s);

// ---- Reading ----

enum class Kind { null, boolean, integer, number, string, array, object };

// Name of a kind for messages ("a string", "an object", ...).
std::string_view kindName(Kind k);

// A read-only view into a parsed Document; valid while the Document lives.
class Value {
 public:
  Kind kind() const;
  bool isNull() const { return kind() == Kind::null; }

  bool boolean() const;            // requires Kind::boolean
  std::string_view string() const; // requires Kind::string
  // Numbers: false when the value is not a number of that range (integers only for the int forms).
  bool toInt64(std::int64_t& out) const;
  bool toUint64(std::uint64_t& out) const;
  bool toDouble(double& out) const;

  // Arrays and objects: the number of elements or members.
  std::size_t size() const;
  Value element(std::size_t i) const;
  std::string_view memberKey(std::size_t i) const;
  Value memberValue(std::size_t i) const;

  // The member with this key: exact match first, else the first whose key equals it without regard
  // to ASCII case. None when absent or when this is not an object.
  std::optional<Value> get(std::string_view key) const;

  // This value as compact JSON text.
  std::string dump() const;

 private:
  friend class Document;
  explicit Value(const void* node) : node_(node) {}
  const void* node_;
};

class Document {
 public:
  // Parses JSON text. Nesting deeper than maxDepth is refused, so hostile input cannot exhaust
  // the stack.
  static Result<Document> parse(std::string_view text);
  static constexpr int maxDepth = 200;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  Value root() const;

 private:
  struct Impl;
  explicit Document(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A member kept as JSON text: passed through unchanged, or decoded later.
struct Raw {
  std::string text;  // empty: absent
  bool operator==(const Raw&) const = default;
};

// ---- Records ----

enum Omit { keep, omitEmpty };

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Omit omit;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Omit omit = keep) {
  return {key, member, omit};
}

template <class T>
concept Record = requires { jsonFields(static_cast<const T*>(nullptr)); };

struct ReadOptions {
  // Skip members whose JSON type does not fit instead of failing the decode.
  bool lenient = false;
};

namespace detail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};
template <class T>
struct isVector : std::false_type {};
template <class T, class A>
struct isVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct isShared : std::false_type {};
template <class T>
struct isShared<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct isMap : std::false_type {};
template <class T, class C, class A>
struct isMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) return v.empty();
  else if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == T{};
  else if constexpr (isOptional<T>::value) return !v.has_value();
  else if constexpr (isShared<T>::value) return v == nullptr;
  else if constexpr (isVector<T>::value || isMap<T>::value) return v.empty();
  else if constexpr (std::is_same_v<T, Raw>) return v.text.empty();
  else return false;  // records are never empty
}

Error typeError(const std::string& path, std::string_view want, Kind got);
Error rangeError(const std::string& path, std::string_view type);
std::string childPath(const std::string& path, std::string_view key);
std::string indexPath(const std::string& path, std::size_t i);
bool equalFold(std::string_view a, std::string_view b);

}  // namespace detail

// A type with a JSON form of its own declares, found by ADL, `void jsonWrite(Writer&, const T&)`
// and `Error jsonRead(Value, T&, const std::string& path)`.
template <class T>
concept SelfWriting = requires(Writer& w, const T& t) { jsonWrite(w, t); };
template <class T>
concept SelfReading = requires(Value v, T& t, const std::string& path) {
  { jsonRead(v, t, path) } -> std::same_as<Error>;
};

template <class T>
void write(Writer& w, const T& v);

template <class T>
void writeRecord(Writer& w, const T& v) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        ((f.omit == omitEmpty && detail::isEmpty(v.*(f.member)) ? void() : (w.key(f.key), write(w, v.*(f.member)))),
         ...);
      },
      jsonFields(static_cast<const T*>(nullptr)));
  w.endObject();
}

template <class T>
void write(Writer& w, const T& v) {
  if constexpr (SelfWriting<T>) {
    jsonWrite(w, v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.value(std::string_view(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    w.value(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    w.value(static_cast<double>(v));
  } else if constexpr (detail::isOptional<T>::value || detail::isShared<T>::value) {
    if (v) write(w, *v);
    else w.null();
  } else if constexpr (detail::isVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) write(w, e);
    w.endArray();
  } else if constexpr (detail::isMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.text.empty()) w.null();
    else w.raw(v.text);
  } else {
    static_assert(Record<T>, "no JSON form for this type: declare jsonFields for it");
    writeRecord(w, v);
  }
}

// The JSON text of `v`; indent > 0 spreads it over lines with that many blanks per level.
template <class T>
std::string encode(const T& v, int indent = 0) {
  Writer w(indent);
  write(w, v);
  return w.take();
}

template <class T>
Error read(Value in, T& out, const std::string& path, const ReadOptions& opt);

template <class T>
Error readRecord(Value in, T& out, const std::string& path, const ReadOptions& opt) {
  if (in.kind() != Kind::object) return detail::typeError(path, "an object", in.kind());
  auto fields = jsonFields(static_cast<const T*>(nullptr));
  Error first;
  for (std::size_t i = 0; i < in.size() && !first; ++i) {
    std::string_view key = in.memberKey(i);
    // An exact key wins over one that matches only without regard to case.
    bool matched = false;
    for (int pass = 0; pass < 2 && !matched; ++pass) {
      std::apply(
          [&](const auto&... f) {
            auto tryField = [&](const auto& fd) {
              if (matched) return;
              bool same = pass == 0 ? fd.key == key : detail::equalFold(fd.key, key);
              if (!same) return;
              matched = true;
              Error e = read(in.memberValue(i), out.*(fd.member), detail::childPath(path, fd.key), opt);
              if (e && !opt.lenient) first = e;
            };
            (tryField(f), ...);
          },
          fields);
    }
  }
  return first;
}

template <class T>
Error read(Value in, T& out, const std::string& path, const ReadOptions& opt) {
  if constexpr (SelfReading<T>) {
    return jsonRead(in, out, path);
  } else if constexpr (detail::isOptional<T>::value) {
    if (in.isNull()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (out) v = *out;
    Error e = read(in, v, path, opt);
    if (!e) out = std::move(v);
    return e;
  } else if constexpr (detail::isShared<T>::value) {
    if (in.isNull()) {
      out.reset();
      return {};
    }
    auto v = std::make_shared<typename T::element_type>();
    Error e = read(in, *v, path, opt);
    if (!e) out = std::move(v);
    return e;
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.text = in.isNull() ? std::string() : in.dump();
    return {};
  } else {
    // null leaves the member as it was.
    if (in.isNull()) return {};
    if constexpr (std::is_same_v<T, std::string>) {
      if (in.kind() != Kind::string) return detail::typeError(path, "a string", in.kind());
      out.assign(in.string());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (in.kind() != Kind::boolean) return detail::typeError(path, "true or false", in.kind());
      out = in.boolean();
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      std::int64_t n;
      if (in.kind() != Kind::integer) return detail::typeError(path, "an integer", in.kind());
      if (!in.toInt64(n) || n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max())
        return detail::rangeError(path, "an integer");
      out = static_cast<T>(n);
    } else if constexpr (std::is_integral_v<T>) {
      std::uint64_t n;
      if (in.kind() != Kind::integer) return detail::typeError(path, "an integer", in.kind());
      if (!in.toUint64(n) || n > std::numeric_limits<T>::max()) return detail::rangeError(path, "a positive integer");
      out = static_cast<T>(n);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d;
      if (!in.toDouble(d)) return detail::typeError(path, "a number", in.kind());
      out = static_cast<T>(d);
    } else if constexpr (detail::isVector<T>::value) {
      if (in.kind() != Kind::array) return detail::typeError(path, "a list", in.kind());
      T list;
      list.reserve(in.size());
      for (std::size_t i = 0; i < in.size(); ++i) {
        typename T::value_type e{};
        Error err = read(in.element(i), e, detail::indexPath(path, i), opt);
        if (err && !opt.lenient) return err;
        if (!err) list.push_back(std::move(e));
      }
      out = std::move(list);
    } else if constexpr (detail::isMap<T>::value) {
      if (in.kind() != Kind::object) return detail::typeError(path, "an object", in.kind());
      T map;
      for (std::size_t i = 0; i < in.size(); ++i) {
        typename T::mapped_type e{};
        Error err = read(in.memberValue(i), e, detail::childPath(path, in.memberKey(i)), opt);
        if (err && !opt.lenient) return err;
        if (!err) map[std::string(in.memberKey(i))] = std::move(e);
      }
      out = std::move(map);
    } else {
      static_assert(Record<T>, "no JSON form for this type: declare jsonFields for it");
      return readRecord(in, out, path, opt);
    }
    return {};
  }
}

// Decodes a parsed value into `out`. Members missing from the input keep their values.
template <class T>
Error decodeValue(Value in, T& out, const ReadOptions& opt = {}) {
  return read(in, out, std::string(), opt);
}

// Parses `text` and decodes it into `out`.
template <class T>
Error decode(std::string_view text, T& out, const ReadOptions& opt = {}) {
  auto doc = Document::parse(text);
  if (!doc) return doc.error();
  return decodeValue(doc->root(), out, opt);
}

}  // namespace vlm::json
