// The freedesktop Desktop Entry file format: string values, the Exec line's
// quoting and the [Desktop Entry] group.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace zm::platform::linux_impl {

// A string value as the file holds it (backslash, line breaks and a leading
// blank escaped), and back.
std::string EscapeValue(std::string_view text);
std::string UnescapeValue(std::string_view value);

// The Exec value of a command: every argument quoted whole, % doubled. The
// program's name may not hold "=" and no argument may hold anything but
// UTF-8 text; both are errors.
Result<std::string> ExecLine(const std::vector<std::string>& args);
// The arguments of an unescaped Exec value, quoting and %% undone.
Result<std::vector<std::string>> SplitExec(std::string_view exec);

using EntryKeys = std::vector<std::pair<std::string, std::string>>;

// "[Desktop Entry]" and each key with its value escaped, in the given order.
std::string FormatEntry(const EntryKeys& keys);
// The raw values of the [Desktop Entry] group (later duplicates ignored).
std::map<std::string, std::string> ParseEntry(std::string_view text);

}  // namespace zm::platform::linux_impl
