// A command line that the started program's C runtime splits back into
// exactly the arguments given (blanks, quotes and backslashes included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zm::platform::windows_impl {

std::wstring QuoteArgument(std::wstring_view arg);
std::wstring CommandLine(const std::vector<std::wstring>& args);

}  // namespace zm::platform::windows_impl
