// A command-line option parser with the grammar of Go's flag package:
// -name value, -name=value, --name likewise; a truth-value option alone means
// true and takes false only as -name=false; parsing stops at the first
// non-option argument or after "--"; -h and -help ask for the list.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string* target, const std::string& name, const std::string& def,
              const std::string& usage);
  void Int(int64_t* target, const std::string& name, int64_t def, const std::string& usage);
  void Bool(bool* target, const std::string& name, bool def, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  struct Parsed {
    Outcome outcome;
    std::string error;              // the parse error, for Outcome::Error
    std::vector<std::string> rest;  // arguments after the options
  };
  // Parses the arguments after the program name.
  Parsed Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per option, sorted by name, with its
  // help text and its default when that is not the type's zero value.
  std::string Usage() const;

 private:
  enum class Kind { String, Int, Bool };
  struct Flag {
    Kind kind;
    void* target;
    std::string usage;
    std::string defText;
  };
  std::string setValue(const std::string& name, Flag& f, const std::string& value);

  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Go's strconv.ParseInt(s, 0, 64): optional sign, 0x/0o/0b prefixes, a
// leading 0 for octal, underscores between digits only with a prefix.
// Returns "" on success or "parse error" / "value out of range".
std::string ParseInt64(const std::string& s, int64_t& out);

// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBool(const std::string& s, bool& out);

}  // namespace base
