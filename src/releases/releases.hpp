// The program's own change history, compiled into it, and its reading.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace zm::releases {

struct Release {
  std::string Version;
  std::string Date;  // DD.MM.YYYY
  std::vector<std::string> Notes;
  bool operator==(const Release&) const = default;
};
json::Value ToJSON(const Release& r);
json::Value ToJSON(const std::vector<Release>& list);

// The entries of a history text in text order: "## 1.5.0 — 21.11.2026"
// starts one, each "- " line under it is a note.
std::vector<Release> Parse(std::string_view text);

// The history the program carries, as text and read once.
std::string_view HistoryText();
const std::vector<Release>& History();

}  // namespace zm::releases
