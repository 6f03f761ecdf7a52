/*
 * Parses command-line options in the style of Go's flag package. Registering an option writes its
 * default through the caller's pointer and records the pointer in flags_; Parse later looks each
 * argument up there and lets setValue convert the text and store it. The variables behind the
 * pointers must therefore outlive the parsing. Usage prints the same table, and the number and
 * boolean parsers at the end also work on their own.
 */
#include "base/flags.h"

#include <fmt/format.h>

#include "base/format.h"

namespace base {

void FlagSet::String(std::string* target, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::String, target, usage, def};
}

void FlagSet::Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::Int, target, usage, std::to_string(def)};
}

void FlagSet::Bool(bool* target, const std::string& name, bool def, const std::string& usage) {
  *target = def;
  flags_[name] = Flag{Kind::Bool, target, usage, def ? "true" : "false"};
}

// Returns an empty string on success, otherwise the message for the user; the target is left as it
// was on failure.
std::string FlagSet::setValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::String:
      *static_cast<std::string*>(f.target) = value;
      return "";
    case Kind::Int: {
      // Parsed into a local first because ParseInt64 also writes its output when the value is out
      // of range.
      int64_t v;
      if (auto err = ParseInt64(value, v); !err.empty()) {
        return fmt::format("invalid value {} for flag -{}: {}", Quote(value), name, err);
      }
      *static_cast<int64_t*>(f.target) = v;
      return "";
    }
    case Kind::Bool: {
      bool v;
      if (!ParseBool(value, v)) {
        return fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name);
      }
      *static_cast<bool*>(f.target) = v;
      return "";
    }
  }
  return "";
}

FlagSet::Parsed FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  auto rest = [&](size_t from) {
    return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" or a word without a dash ends the options and stays in the rest, together with
    // all that follows.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) return {Outcome::Ok, "", rest(i + 1)};  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return {Outcome::Error, fmt::format("bad flag syntax: {}", a), {}};
    }
    // Moves past the option now, so that i points at its possible value, or at the rest when
    // parsing stops.
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first '=', so "-o=a=b" gives the value "a=b", and "-o=" gives an empty value
    // that still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the program has not registered an option of that name itself.
      if (name == "help" || name == "h") return {Outcome::Help, "", {}};
      return {Outcome::Error, fmt::format("flag provided but not defined: -{}", name), {}};
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: in "-v false" the word "false" ends the options.
    // Turning one off needs "-v=false".
    if (f.kind == Kind::Bool && !hasValue) {
      *static_cast<bool*>(f.target) = true;
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        return {Outcome::Error, fmt::format("flag needs an argument: -{}", name), {}};
      }
      // The next argument is taken whatever it looks like, so "-n -5" gives -5.
      value = args[i++];
    }
    // Options before the failing one have already been stored and are not rolled back.
    if (auto err = setValue(name, f, value); !err.empty()) return {Outcome::Error, err, {}};
  }
  return {Outcome::Ok, "", rest(i)};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    const char* type = f.kind == Kind::String ? "string" : f.kind == Kind::Int ? "int" : "";
    if (*type) line += std::string(" ") + type;
    // A one-letter option keeps its help on the same line, as Go does.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage;
    for (char c : f.usage) usage += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    line += usage;
    // A default equal to the zero value of its type is not worth printing.
    bool zero = f.kind == Kind::String ? f.defText.empty()
                : f.kind == Kind::Int  ? f.defText == "0"
                                       : f.defText == "false";
    if (!zero) {
      line += f.kind == Kind::String ? fmt::format(" (default {})", Quote(f.defText))
                                     : fmt::format(" (default {})", f.defText);
    }
    out += line + "\n";
  }
  return out;
}

namespace {

// Underscores must separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Holds the kind of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    char l = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

}  // namespace

// Reads an optional sign, an optional base prefix and digits: "0x1F" is 31, "017" is 15, "1_000"
// is 1000. Returns an empty string or the error. Out of range sets out to the nearest limit; a
// parse error leaves it alone.
std::string ParseInt64(const std::string& s0, int64_t& out) {
  std::string_view s = s0;
  if (s.empty()) return "parse error";
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return "parse error";
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a digit after it: a bare "0x" is taken as octal and fails on the 'x'. A plain
    // "0" loses its only digit below and keeps the value 0.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b')
      base = 2, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'x')
      base = 16, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  const uint64_t cutoff = uint64_t{1} << 63;
  uint64_t v = 0;
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    char l = static_cast<char>(c | 0x20);
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else if (l >= 'a' && l <= 'z')
      d = static_cast<unsigned>(l - 'a' + 10);
    else
      return "parse error";
    if (d >= base) return "parse error";
    // Past what 64 bits hold the value is out of range, whatever follows.
    if (v > (UINT64_MAX - d) / base) {
      out = neg ? INT64_MIN : INT64_MAX;
      return "value out of range";
    }
    v = v * base + d;
  }
  if (underscores && !underscoreOK(s0)) return "parse error";
  // The magnitude 2^63 fits only as a negative number, hence the two different comparisons.
  if ((!neg && v >= cutoff) || (neg && v > cutoff)) {
    out = neg ? INT64_MIN : INT64_MAX;
    return "value out of range";
  }
  // Negates while still unsigned, since negating 2^63 as a signed value would overflow.
  out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return "";
}

// The result says whether the text was recognised, not its value: "false" returns true with out
// set to false, and "yes" returns false with out untouched.
bool ParseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) return out = true, true;
  }
  for (const char* n : no) {
    if (s == n) return out = false, true;
  }
  return false;
}

}  // namespace base
