/*
 * Reads the built-in change history and turns it into JSON. Parse walks the text line by line: a
 * heading opens a release, and the "- " lines after it are added to the release opened last.
 * History runs Parse over the embedded text on its first call and afterwards returns the same
 * list.
 */
#include "releases/releases.hpp"

#include <re2/re2.h>

#include "core/strings.hpp"

namespace zm::embedded {
extern const std::string_view history_md;
}

namespace zm::releases {

json::Value ToJSON(const Release& r) {
  return json::Object{{"version", r.Version}, {"date", r.Date}, {"notes", json::StringList(r.Notes)}};
}

json::Value ToJSON(const std::vector<Release>& list) {
  json::Array out;
  for (const auto& r : list) out.push_back(ToJSON(r));
  return out;
}

std::vector<Release> Parse(std::string_view text) {
  static const RE2 heading(R"(^## (\d+\.\d+\.\d+) — (\d{2}\.\d{2}\.\d{4})\s*$)");
  std::vector<Release> out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a line feed; then the whole rest is consumed, so the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // A CR LF line end reads as LF.
    if (line.ends_with('\r')) line.remove_suffix(1);
    Release r;
    if (RE2::FullMatch(line, heading, &r.Version, &r.Date)) out.push_back(std::move(r));
    else if (!out.empty() && line.starts_with("- ")) out.back().Notes.emplace_back(TrimSpace(line.substr(2)));
  }
  return out;
}

std::string_view HistoryText() { return embedded::history_md; }

const std::vector<Release>& History() {
  static const std::vector<Release> parsed = Parse(HistoryText());
  return parsed;
}

}  // namespace zm::releases
