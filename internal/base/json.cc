#include "base/json.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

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
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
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

void Writer::Int(int64_t v) {
  fmt::format_to(std::back_inserter(out_), "{}", v);
}
void Writer::Uint(uint64_t v) {
  fmt::format_to(std::back_inserter(out_), "{}", v);
}
void Writer::Bool(bool v) {
  out_ += v ? "true" : "false";
}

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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[i], or -1.
int escapedUnit(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = 2; k < 6; k++) {
    int d = hexDigit(text[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Standard JSON that the tree cannot hold as written, made readable:
// - an escaped surrogate that is not half of a pair becomes \ufffd;
// - a number beyond the range of a double becomes 0 here, and its text and
//   its position among the numbers are kept, so that the tree can hold it as
//   a number no field accepts (an unknown key's value is skipped whatever it
//   holds; a raw field keeps the text).
struct prepared {
  std::string text;
  std::vector<std::pair<size_t, std::string>> hugeNumbers;  // (number index, text)
  bool tooDeep = false;
};

prepared prepare(std::string_view in) {
  prepared out;
  std::string& t = out.text;
  t.reserve(in.size());
  int depth = 0;
  size_t numbers = 0;
  for (size_t i = 0; i < in.size();) {
    char c = in[i];
    if (c == '"') {
      t += c;
      for (i++; i < in.size() && in[i] != '"';) {
        if (in[i] != '\\' || i + 1 >= in.size()) {
          t += in[i++];
          continue;
        }
        int unit = escapedUnit(in, i);
        if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate (or not \u at all)
          t.append(in.substr(i, 2));
          i += 2;
          continue;
        }
        int low = unit <= 0xDBFF ? escapedUnit(in, i + 6) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          t.append(in.substr(i, 12));
          i += 12;
        } else {
          t += "\\ufffd";
          i += 6;
        }
      }
      if (i < in.size()) t += in[i++];
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t end = i + 1;
      bool exponent = false;
      while (end < in.size() &&
             (std::isdigit(static_cast<unsigned char>(in[end])) || in[end] == '.' ||
              in[end] == 'e' || in[end] == 'E' || in[end] == '+' || in[end] == '-')) {
        exponent |= in[end] == 'e' || in[end] == 'E';
        end++;
      }
      std::string_view num = in.substr(i, end - i);
      // Only an exponent or more than 300 digits can pass the largest double.
      if (exponent || num.size() > 300) {
        std::string z(num);
        char* stop = nullptr;
        double v = std::strtod(z.c_str(), &stop);
        if (stop == z.c_str() + z.size() && std::isinf(v)) {
          out.hugeNumbers.emplace_back(numbers, z);
          num = "0";
        }
      }
      t.append(num);
      numbers++;
      i = end;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) out.tooDeep = true;
    } else if (c == ']' || c == '}') {
      depth--;
    }
    t += c;
    i++;
  }
  return out;
}

// Builds the tree as the library does, with the numbers set aside by
// prepare() held as binary values carrying their text.
class treeBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  treeBuilder(Value& root, const prepared& p) : dom_(root, false), p_(p) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return huge() || dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return huge() || dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) {
    return huge() || dom_.number_float(v, s);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(string_t& k) { return dom_.key(k); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    error_ = e.what();
    return dom_.parse_error(at, token, e);
  }
  const std::string& error() const { return error_; }

 private:
  // True when this number is one set aside; it is then added as binary.
  bool huge() {
    size_t index = numbers_++;
    if (next_ >= p_.hugeNumbers.size() || p_.hugeNumbers[next_].first != index) return false;
    const std::string& text = p_.hugeNumbers[next_++].second;
    binary_t b(std::vector<uint8_t>(text.begin(), text.end()));
    return dom_.binary(b);
  }

  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  const prepared& p_;
  size_t numbers_ = 0;
  size_t next_ = 0;
  std::string error_;
};

}  // namespace

Result<Value> Parse(std::string_view text) {
  prepared p = prepare(ValidUTF8(text));
  if (p.tooDeep) return Fail(Error("json: exceeded max depth"));
  Value root;
  treeBuilder builder(root, p);
  if (!Value::sax_parse(p.text, &builder)) return Fail(Errorf("json: {}", builder.error()));
  return root;
}

Result<std::string> Compact(std::string_view text) {
  std::string clean = ValidUTF8(text);
  prepared p = prepare(clean);
  if (p.tooDeep || !Value::accept(p.text)) {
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

void dumpScalar(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case Value::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      w.Int(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      w.Uint(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      (void)w.Double(v.get<double>());
      break;
    case Value::value_t::binary: {  // a number beyond a double's range, as it was written
      const auto& b = v.get_binary();
      w.out().append(b.begin(), b.end());
      break;
    }
    default:
      w.Null();
  }
}

// Without recursion: the depth allowed would take megabytes of stack.
void dumpInto(Writer& w, const Value& root) {
  struct frame {
    const Value* v;
    Value::const_iterator it;
  };
  std::vector<frame> stack;
  auto enter = [&](const Value& v) {
    if (v.is_object() || v.is_array()) {
      w.Punct(v.is_object() ? '{' : '[');
      stack.push_back({&v, v.begin()});
    } else {
      dumpScalar(w, v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    frame& f = stack.back();
    if (f.it == f.v->end()) {
      w.Punct(f.v->is_object() ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.it != f.v->begin()) w.Punct(',');
    const Value& child = *f.it;
    if (f.v->is_object()) {
      w.String(f.it.key());
      w.Punct(':');
    }
    ++f.it;
    enter(child);  // may grow the stack: f is not used after this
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
  std::string what = v.type_name();
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    what = "number " + std::string(b.begin(), b.end());
  }
  if (key.empty()) {
    first = Errorf("json: cannot unmarshal {} into {}", what, into);
  } else {
    first = Errorf("json: cannot unmarshal {} into field {} of type {}", what, Quote(key), into);
  }
}

}  // namespace base::json
