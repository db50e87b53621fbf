/*
 * Converts between argument lists, Exec command lines and the text of .desktop files. Two layers
 * of escaping are stacked: ExecLine quotes the arguments, then FormatEntry escapes the whole
 * value, so reading undoes them in reverse with ParseEntry, UnescapeValue and SplitExec.
 * ParseEntry returns values still escaped. For a path with "$", ExecLine writes "\$" and the file
 * holds "\\$".
 */
#include "platform/linux/desktop_entry.hpp"

#include <fmt/format.h>

namespace zm::platform::linux_impl {
namespace {

// Desktop files are UTF-8: a path of other bytes has no faithful form there.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte tells how many continuation bytes follow: 0xC3 shifted right by 5 is 6, so one
    // does.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    // Refuses a stray continuation byte, the leads 0xC0 and 0xC1 that could only start overlong
    // forms, and a sequence cut off by the end of the text.
    if (extra < 0 || (c >= 0x80 && c < 0xC2) || c > 0xF4 || i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    // Overlong three-byte forms, surrogates and code points past U+10FFFF.
    const auto n = extra ? static_cast<unsigned char>(s[i + 1]) : 0;
    if ((c == 0xE0 && n < 0xA0) || (c == 0xED && n >= 0xA0) || (c == 0xF0 && n < 0x90) || (c == 0xF4 && n >= 0x90))
      return false;
    i += extra + 1;
  }
  return true;
}

// Characters that make the Desktop Entry format require quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Quoted: the four characters that stay special inside quotes get a
// backslash. Both ways, a literal % is written twice.
std::string formArg(std::string_view arg, bool quoted) {
  std::string out = quoted ? "\"" : "";
  for (char c : arg) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return quoted ? out + '"' : out;
}

}  // namespace

std::string EscapeValue(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else if (c == ' ' && i == 0) out += "\\s";  // a leading blank would be trimmed
    else out += c;
  }
  return out;
}

std::string UnescapeValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept.
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    switch (value[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default: out += '\\', out += value[i];  // not an escape: kept as written
    }
  }
  return out;
}

// The arguments "/opt/a b/x" and "--y" give the first in quotes and the second bare. An empty
// argument becomes a pair of quotes, so it is not lost.
Result<std::string> ExecLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!validUTF8(args[i])) return Fail(Errorf("в пути «{}» есть байты не в UTF-8", args[i]));
    if (i == 0 && args[i].find('=') != std::string::npos)
      return Fail(Errorf("путь программы «{}» содержит «=», а в строке запуска это запрещено", args[i]));
    if (i) out += ' ';
    // The program always goes in quotes; a plain word needs none.
    const bool plain = i > 0 && !args[i].empty() && args[i].find_first_of(kReserved) == std::string::npos;
    out += formArg(args[i], !plain);
  }
  return out;
}

// Expects a value that UnescapeValue has already decoded. Blanks split arguments only outside
// quotes, and a single % stays as written.
Result<std::vector<std::string>> SplitExec(std::string_view exec) {
  std::vector<std::string> args;
  size_t i = 0;
  while (true) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i == exec.size()) break;
    std::string arg;
    const bool quoted = exec[i] == '"';
    if (quoted) ++i;
    for (; i < exec.size(); ++i) {
      const char c = exec[i];
      if (quoted && c == '"') break;
      if (!quoted && c == ' ') break;
      // The extra step on i consumes the second character of a pair, so "%%" gives one % and is
      // not read again.
      if (quoted && c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos)
        arg += exec[++i];
      else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%')
        arg += exec[i++];
      else
        arg += c;
    }
    // A closing quote leaves i on itself, so reaching the end means there was none.
    if (quoted && i == exec.size()) return Fail("в строке запуска не закрыта кавычка");
    if (quoted) ++i;
    args.push_back(std::move(arg));
  }
  return args;
}

std::string FormatEntry(const EntryKeys& keys) {
  std::string out = "[Desktop Entry]\n";
  for (const auto& [k, v] : keys) out += k + "=" + EscapeValue(v) + "\n";
  return out;
}

std::map<std::string, std::string> ParseEntry(std::string_view text) {
  std::map<std::string, std::string> keys;
  bool inGroup = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!inGroup || eq == std::string_view::npos) continue;
    // The split is at the first "=", so "Exec=env A=b" keeps the value "env A=b". emplace leaves
    // an existing key alone, so the first of two duplicates counts.
    keys.emplace(std::string(trim(line.substr(0, eq))), std::string(trim(line.substr(eq + 1))));
  }
  return keys;
}

}  // namespace zm::platform::linux_impl
