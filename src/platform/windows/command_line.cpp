/*
 * Quotes arguments one by one and joins them with single blanks.
 */
#include "platform/windows/command_line.hpp"

namespace zm::platform::windows_impl {

// Backslashes are literal except before a quote, where each counts double.
std::wstring QuoteArgument(std::wstring_view arg) {
  // An empty argument still needs its quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // One backslash before a quote becomes three: two for itself, one to escape the quote.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Doubled so that the last one does not escape the closing quote.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring CommandLine(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (const auto& a : args) {
    if (!out.empty()) out += L' ';
    out += QuoteArgument(a);
  }
  return out;
}

}  // namespace zm::platform::windows_impl
