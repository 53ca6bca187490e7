// Command-line plumbing: subcommand flags, the usage texts, pause(), the common error exit, and
// the program's own path.
#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/lib/error.h"

namespace vlm {

inline constexpr const char* productTitle = "Vellmor Agent";

// The flags of one subcommand. A flag is its name after one or two dashes, with its value as the
// next argument or after "="; a boolean flag takes no value (but "=true"/"=false" is accepted).
class FlagSet {
 public:
  explicit FlagSet(std::string command) : command_(std::move(command)) {}

  void text(std::string name, std::string defaultValue, std::string usage);
  void boolean(std::string name, std::string usage);

  enum class Outcome { ok, help, error };
  struct Parsed {
    Outcome outcome;
    std::string error;  // with Outcome::error: what was wrong
  };
  // Parses `args` (the words after the subcommand). Parsing stops at the first word that is not a
  // flag, or after "--"; the rest is left in positional().
  Parsed parse(const std::vector<std::string>& args);

  const std::string& get(const std::string& name) const;
  bool isTrue(const std::string& name) const;
  const std::vector<std::string>& positional() const { return positional_; }

  // The flag list with descriptions and defaults, one flag per entry, sorted by name.
  std::string defaults() const;

  // Parses; on help prints the list to standard error and returns 0; on a bad flag prints the
  // error and the list to standard error and returns 2; else returns none.
  std::optional<int> parseOrExit(const std::vector<std::string>& args);

 private:
  struct Flag {
    bool isBool;
    std::string defaultValue;
    std::string usage;
  };
  std::string command_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

// "Vellmor Agent 0.8.37\n\n  vellmor-agent install ..." for standard error on a usage error.
std::string shortUsage();

// The help of a program file started without arguments that carries no token.
std::string longHelp(const std::string& programBaseName);

// Writes "\nPress Enter to close this window." and reads one line from `in`.
void pause(std::istream& in);
void pause();

// The common error exit: "Error: <text>" on standard error and status 1, or status 0 without error.
int exitWith(const Error& err);
void printError(const Error& err);

}  // namespace vlm
