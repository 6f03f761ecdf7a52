// JSON for records, with the rules the support protocol relies on:
// - keys are written in field order; fields marked OmitEmpty are left out
//   when empty (empty text, 0, false, empty list, absent, empty raw value);
// - strings are written as valid UTF-8 (invalid bytes as \ufffd), with <, >,
//   &, U+2028 and U+2029 escaped;
// - raw fields hold a complete JSON value that is embedded as it is
//   (compacted, never turned into a string);
// - when reading, a key selects the field with exactly that key, else the
//   field whose key equals it ignoring letter case; unknown keys are ignored;
//   a value of the wrong type leaves its field empty and makes the decode
//   report an error after every other field has been read.
//
// A record lists its fields with a static function:
//   static constexpr auto jsonFields() {
//     return std::make_tuple(base::json::F("name", &Register::Name),
//                            base::json::F("user", &Register::User, base::json::OmitEmpty));
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base::json {

// A complete JSON value kept as text; empty means absent.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

enum Option : int { None = 0, OmitEmpty = 1 };

template <class C, class M>
struct Field {
  const char* key;
  M C::*member;
  int options;
};

template <class C, class M>
constexpr Field<C, M> F(const char* key, M C::*member, int options = None) {
  return Field<C, M>{key, member, options};
}

template <class T>
concept Record = requires {
  T::jsonFields();
};

// ---- writing --------------------------------------------------------------

class Writer {
 public:
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  Status Double(double v);                 // NaN and infinities cannot be written
  Status RawValue(std::string_view text);  // validated and compacted
  void Null() { out_ += "null"; }
  void Punct(char c) { out_ += c; }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.empty();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // records are never empty
  }
}

template <class T>
Status Write(Writer& w, const T& v);

template <class T>
Status WriteRecord(Writer& w, const T& rec) {
  w.Punct('{');
  bool first = true;
  Status st;
  std::apply(
      [&](const auto&... f) {
        [[maybe_unused]] auto one = [&](const auto& field) {
          if (!st) return;
          const auto& value = rec.*(field.member);
          if ((field.options & OmitEmpty) && IsEmpty(value)) return;
          if (!first) w.Punct(',');
          first = false;
          w.String(field.key);
          w.Punct(':');
          st = Write(w, value);
        };
        (one(f), ...);
      },
      T::jsonFields());
  if (!st) return st;
  w.Punct('}');
  return {};
}

template <class T>
Status Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return w.Double(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    if (v.empty()) {
      w.Null();
      return {};
    }
    return w.RawValue(v.text);
  } else if constexpr (Record<T>) {
    return WriteRecord(w, v);
  } else if constexpr (requires { v.has_value(); }) {
    if (!v) {
      w.Null();
      return {};
    }
    return Write(w, *v);
  } else {
    w.Punct('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) w.Punct(',');
      first = false;
      if (auto st = Write(w, e); !st) return st;
    }
    w.Punct(']');
  }
  return {};
}

// The JSON text of a value.
template <class T>
Result<std::string> Marshal(const T& v) {
  Writer w;
  if (auto st = Write(w, v); !st) return Fail(st.error());
  return std::move(w.out());
}

// Removes insignificant white space and escapes <, >, &, U+2028 and U+2029;
// fails when the text is not one complete JSON value.
Result<std::string> Compact(std::string_view text);

// ---- reading --------------------------------------------------------------

using Value = nlohmann::ordered_json;

// Parses one JSON value (surrounding white space allowed). Invalid UTF-8 in
// strings reads as U+FFFD.
Result<Value> Parse(std::string_view text);

// The compact text of a parsed value, written with the rules above.
std::string Dump(const Value& v);

// True when the keys are equal ignoring letter case.
bool EqualFold(std::string_view a, std::string_view b);

struct Decoder {
  std::optional<Error> first;  // first type error met
  void mismatch(const Value& v, std::string_view into, std::string_view key);
};

template <class T>
void Read(Decoder& d, const Value& v, T& out, std::string_view key);

template <class T>
void ReadRecord(Decoder& d, const Value& v, T& rec, std::string_view key) {
  if (v.is_null()) return;
  if (!v.is_object()) {
    d.mismatch(v, "object", key);
    return;
  }
  constexpr auto fields = T::jsonFields();
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    bool matched = false;
    auto tryField = [&](const auto& field, bool exact) {
      if (matched) return;
      if (exact ? k == field.key : EqualFold(k, field.key)) {
        matched = true;
        Read(d, it.value(), rec.*(field.member), field.key);
      }
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, fields);
  }
}

template <class T>
void Read(Decoder& d, const Value& v, T& out, std::string_view key) {
  if constexpr (std::is_same_v<T, Raw>) {
    out.text = Dump(v);
  } else if constexpr (requires {
                         out.has_value();
                         out.reset();
                       }) {
    if (v.is_null()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Read(d, v, *out, key);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) {
      out = v.template get_ref<const std::string&>();
    } else if (!v.is_null()) {
      d.mismatch(v, "string", key);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) {
      out = v.template get<bool>();
    } else if (!v.is_null()) {
      d.mismatch(v, "bool", key);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) {
      out = v.template get<double>();
    } else if (!v.is_null()) {
      d.mismatch(v, "number", key);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_null()) return;
    if (v.is_number_unsigned()) {
      uint64_t u = v.template get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(u);
        return;
      }
    } else if (v.is_number_integer()) {
      int64_t i = v.template get<int64_t>();
      if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          (i < 0 ||
           static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        out = static_cast<T>(i);
        return;
      }
    }
    d.mismatch(v, "integer", key);
  } else if constexpr (Record<T>) {
    ReadRecord(d, v, out, key);
  } else {
    if (v.is_null()) {
      out.clear();
      return;
    }
    if (!v.is_array()) {
      d.mismatch(v, "array", key);
      return;
    }
    out.clear();
    out.resize(v.size());
    size_t i = 0;
    for (const auto& e : v) Read(d, e, out[i++], key);
  }
}

// Decodes a value into out. Fields of the wrong type are left as they were
// and the first such mismatch is returned after the rest has been read.
template <class T>
Status FromValue(const Value& v, T& out) {
  Decoder d;
  Read(d, v, out, "");
  if (d.first) return Fail(*d.first);
  return {};
}

// Parses text and decodes it; a syntax error leaves out untouched.
template <class T>
Status Unmarshal(std::string_view text, T& out) {
  auto v = Parse(text);
  if (!v) return Fail(v.error());
  return FromValue(*v, out);
}

}  // namespace base::json
