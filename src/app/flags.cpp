/*
 * Parses the command line into Flags, or into a FlagExit with the text to print and the exit
 * status: 0 for help, 2 for a bad argument. One table drives both the lookup and the usage text,
 * so a new boolean flag needs only its field and a row there.
 */
#include "app/flags.hpp"

#include <optional>

#include <fmt/format.h>

namespace zm::app {
namespace {

struct FlagDef {
  const char* name;
  const char* help;
  // Points to the member of Flags that the parser sets for this name.
  bool Flags::*field;
};

constexpr FlagDef kFlags[] = {
    {"minimized", "не открывать страницу настроек при запуске", &Flags::minimized},
    {"restarted", "запуск после обновления", &Flags::restarted},
    {"version", "показать версию и выйти", &Flags::version},
};

std::string usage(const std::string& program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& f : kFlags) out += fmt::format("  -{}\n    \t{}\n", f.name, f.help);
  return out;
}

std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::variant<Flags, FlagExit> ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  Flags flags;
  for (const auto& arg : args) {
    // Parsing stops at the first argument that is not a flag.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string body = arg.substr(dashes);
    // Catches "---x", "-=x" and "--=x", which have no name to look up.
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return FlagExit{2, fmt::format("bad flag syntax: {}\n{}", arg, usage(program))};
    std::string name = body.substr(0, body.find('='));
    std::optional<std::string> value;
    // "--minimized=false" splits into "minimized" and "false". A value is taken only after "=": in
    // "-minimized false" the flag is on and "false" ends the parsing.
    if (name.size() < body.size()) value = body.substr(name.size() + 1);
    // Comes before the table lookup and ignores a value, so even "-help=0" prints the usage.
    if (name == "h" || name == "help") return FlagExit{0, usage(program)};
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) def = &f;
    if (!def) return FlagExit{2, fmt::format("flag provided but not defined: -{}\n{}", name, usage(program))};
    bool on = true;
    if (value) {
      auto b = parseBool(*value);
      if (!b)
        return FlagExit{2, fmt::format("invalid boolean value \"{}\" for -{}: parse error\n{}", *value, name, usage(program))};
      on = *b;
    }
    // A repeated flag overwrites the earlier setting, so the last one counts.
    flags.*(def->field) = on;
  }
  return flags;
}

}  // namespace zm::app
