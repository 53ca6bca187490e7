/*
 * Parses the command line and produces the program's console texts and exit codes. Flags are
 * declared first with text() or boolean(), which also store the defaults; parse() then overwrites
 * values, and get() and isTrue() read them. parseOrExit() wraps parse() for commands that should
 * print their flags and end on help or an error.
 */
#include "agent/core/cli.h"

#include <iostream>

#include <fmt/format.h>

#include "agent/lib/text.h"
#include "build_settings.h"

namespace vlm {

void FlagSet::text(std::string name, std::string defaultValue, std::string usage) {
  // The name is copied here before the next line moves it away.
  values_[name] = defaultValue;
  flags_[std::move(name)] = {false, std::move(defaultValue), std::move(usage)};
}

void FlagSet::boolean(std::string name, std::string usage) {
  values_[name] = "false";
  flags_[std::move(name)] = {true, "false", std::move(usage)};
}

// Values set before an error stay set, and a repeated flag keeps its last value.
FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    // The first word that is not a flag ends the parsing, so in "--server S foo --token T" the
    // last three words are all positional. A lone "-" counts as such a word.
    if (word.size() < 2 || word[0] != '-') {
      positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      return {Outcome::ok, {}};
    }
    std::size_t dashes = word[1] == '-' ? 2 : 1;
    if (dashes == 2 && word.size() == 2) {  // "--" ends the flags
      positional_.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return {Outcome::ok, {}};
    }
    std::string_view body = word.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return {Outcome::error, fmt::format("bad flag syntax: {}", word)};
    // Splits at the first equals sign only: "--token=a=b" gives the name "token" and the value
    // "a=b".
    std::string name(body.substr(0, body.find('=')));
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string_view::npos) value = std::string(body.substr(eq + 1));

    auto flag = flags_.find(name);
    if (flag == flags_.end()) {
      // Reached only for undeclared names, so a command may define its own h or help flag.
      if (name == "h" || name == "help") return {Outcome::help, {}};
      return {Outcome::error, fmt::format("flag provided but not defined: -{}", name)};
    }
    if (flag->second.isBool) {
      // A boolean never takes the following word; false has to be written as "-name=false".
      // Accepted spellings are reduced to "true" or "false", which isTrue() relies on.
      if (!value) value = "true";
      std::string v = toLower(*value);
      if (v == "1" || v == "t" || v == "true") value = "true";
      else if (v == "0" || v == "f" || v == "false") value = "false";
      else return {Outcome::error, fmt::format("invalid boolean value {} for -{}", quote(*value), name)};
    } else if (!value) {
      if (i + 1 >= args.size()) return {Outcome::error, fmt::format("flag needs an argument: -{}", name)};
      // The next word is taken as it is, even if it starts with a dash, and the index moves past
      // it.
      value = args[++i];
    }
    values_[name] = *value;
  }
  positional_.clear();
  return {Outcome::ok, {}};
}

const std::string& FlagSet::get(const std::string& name) const {
  // Static because a reference is returned; an undeclared name reads as empty and therefore as not
  // true.
  static const std::string empty;
  auto it = values_.find(name);
  return it == values_.end() ? empty : it->second;
}

bool FlagSet::isTrue(const std::string& name) const { return get(name) == "true"; }

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    out += fmt::format("  -{}{}\n", name, flag.isBool ? "" : " string");
    out += "    \t" + flag.usage;
    if (!flag.isBool && !flag.defaultValue.empty()) out += fmt::format(" (default {})", quote(flag.defaultValue));
    out += "\n";
  }
  return out;
}

// An empty result means carry on; otherwise the number is the exit code, 0 for requested help and
// 2 for a bad command line.
std::optional<int> FlagSet::parseOrExit(const std::vector<std::string>& args) {
  Parsed p = parse(args);
  if (p.outcome == Outcome::ok) return std::nullopt;
  if (p.outcome == Outcome::error) std::cerr << p.error << "\n";
  std::cerr << "Flags of vellmor-agent " << command_ << ":\n" << defaults();
  return p.outcome == Outcome::help ? 0 : 2;
}

std::string shortUsage() {
  return fmt::format(
      "{} {}\n\n  vellmor-agent install --token <enrollment token> [--server {}]\n  vellmor-agent uninstall\n"
      "  vellmor-agent status\n  vellmor-agent report\n",
      productTitle, VELLMOR_VERSION, VELLMOR_DEFAULT_SERVER);
}

// The arguments are numbered because the program name, {2}, appears twice, and {fmt} does not
// allow mixing numbered and plain braces.
std::string longHelp(const std::string& base) {
  return fmt::format(
      "{0} {1}\n\nThis file does not say which customer the computer belongs to. Either:\n\n"
      "  1. Download the installer again from the admin portal (Devices, Add Device) or the customer portal,\n"
      "     and run that file as it is. A downloaded installer already knows its customer.\n\n"
      "  2. Or open PowerShell as administrator in this folder and run\n"
      "       .\\{2} install --token {3}_...\n"
      "     (The token is in the installer link from the admin portal.)\n\n"
      "To check an installed agent:  {2} status\n",
      productTitle, VELLMOR_VERSION, base, VELLMOR_TOKEN_PREFIX);
}

void pause(std::istream& in) {
  // Flushed explicitly, since the prompt has no newline and must be visible before the read waits.
  std::cout << "\nPress Enter to close this window." << std::flush;
  std::string line;
  std::getline(in, line);
}

void pause() { pause(std::cin); }

void printError(const Error& err) { std::cerr << "Error: " << err.message() << std::endl; }

// An empty error counts as success, so a command can return its result straight through this.
int exitWith(const Error& err) {
  if (!err) return 0;
  printError(err);
  return 1;
}


}  // namespace vlm
