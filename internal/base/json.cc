#include "base/json.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/format.h"

namespace base::json {

namespace {
constexpr int kMaxDepth = 10000;
const char kHex[] = "0123456789abcdef";
}  // namespace

void Writer::String(std::string_view s) {
  out_ += '"';
  size_t start = 0;
  auto flush = [&](size_t upto) { out_.append(s.substr(start, upto - start)); };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\f': out_ += "\\f"; break;
        case '\n': out_ += "\\n"; break;
        case '\r': out_ += "\\r"; break;
        case '\t': out_ += "\\t"; break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      flush(i);
      out_ += "\\ufffd";
      start = i += r.len;
      continue;
    }
    if (r.cp == 0x2028 || r.cp == 0x2029) {
      flush(i);
      out_ += r.cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i += r.len;
      continue;
    }
    i += r.len;
  }
  flush(s.size());
  out_ += '"';
}

void Writer::Int(int64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
void Writer::Uint(uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
void Writer::Bool(bool v) { out_ += v ? "true" : "false"; }

Status Writer::Double(double v) {
  if (std::isnan(v) || std::isinf(v)) {
    return Fail(Errorf("json: unsupported value: {}", v));
  }
  // Shortest text that reads back exactly; exponent form only for very small
  // or very large magnitudes, with the exponent's leading zero dropped.
  char buf[64];
  double a = std::fabs(v);
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (exp) {
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  out_ += s;
  return {};
}

Status Writer::RawValue(std::string_view text) {
  auto c = Compact(text);
  if (!c) return Fail(c.error());
  out_ += *c;
  return {};
}

namespace {

bool tooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
  }
  return false;
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  if (tooDeep(text)) return Fail(Error("json: exceeded max depth"));
  std::string clean = ValidUTF8(text);
  try {
    return Value::parse(clean);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Errorf("json: {}", e.what()));
  }
}

Result<std::string> Compact(std::string_view text) {
  std::string clean = ValidUTF8(text);
  if (tooDeep(clean) || !Value::accept(clean)) {
    return Fail(Error("json: raw value is not valid JSON"));
  }
  std::string out;
  out.reserve(clean.size());
  bool inString = false;
  for (size_t i = 0; i < clean.size(); i++) {
    char c = clean[i];
    if (!inString && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '\xE2' && i + 2 < clean.size() && clean[i + 1] == '\x80' &&
        (clean[i + 2] == '\xA8' || clean[i + 2] == '\xA9')) {
      out += clean[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
    if (inString) {
      if (c == '\\') {
        out += clean[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    }
  }
  return out;
}

namespace {
void dumpInto(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      w.Punct('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) w.Punct(',');
        first = false;
        w.String(it.key());
        w.Punct(':');
        dumpInto(w, it.value());
      }
      w.Punct('}');
      break;
    }
    case Value::value_t::array: {
      w.Punct('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) w.Punct(',');
        first = false;
        dumpInto(w, e);
      }
      w.Punct(']');
      break;
    }
    case Value::value_t::string: w.String(v.get_ref<const std::string&>()); break;
    case Value::value_t::boolean: w.Bool(v.get<bool>()); break;
    case Value::value_t::number_integer: w.Int(v.get<int64_t>()); break;
    case Value::value_t::number_unsigned: w.Uint(v.get<uint64_t>()); break;
    case Value::value_t::number_float: (void)w.Double(v.get<double>()); break;
    default: w.Null();
  }
}
}  // namespace

std::string Dump(const Value& v) {
  Writer w;
  dumpInto(w, v);
  return std::move(w.out());
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII letters fold to each other; the Kelvin sign and the long s fold to
  // k and s, as in Unicode simple folding. Other bytes must be equal.
  auto fold = [](std::string_view s, size_t& i) -> int32_t {
    if (s.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A KELVIN SIGN
      i += 3;
      return 'k';
    }
    if (s.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F LATIN SMALL LETTER LONG S
      i += 2;
      return 's';
    }
    unsigned char c = static_cast<unsigned char>(s[i++]);
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    return c;
  };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (fold(a, i) != fold(b, j)) return false;
  }
  return i == a.size() && j == b.size();
}

void Decoder::mismatch(const Value& v, std::string_view into, std::string_view key) {
  if (first) return;
  if (key.empty()) {
    first = Errorf("json: cannot unmarshal {} into {}", v.type_name(), into);
  } else {
    first = Errorf("json: cannot unmarshal {} into field {} of type {}", v.type_name(),
                   Quote(key), into);
  }
}

}  // namespace base::json
