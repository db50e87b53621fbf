#include "printer/classify.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

namespace zm::printer {
namespace {

// RE2: \b is an ASCII word boundary (Cyrillic letters are not word
// characters for it) and (?i) folds case over Unicode.
struct Patterns {
  RE2 labelMakers{
      R"((?i)\b(tsc|zebra|zdesigner|godex|xprinter|honeywell|datamax|argox|bixolon|citizen|sato|atol|атол|mertech|poscenter|gprinter|rongta|idprt|intermec|cab|toshiba tec|dymo|brother ql)\b)"};
  RE2 dpi300Models{
      R"((?i)\b(te\s?3\d\d|ttp-?3\d\d|tx\s?3\d\d|ta\s?3\d\d|da\s?3\d\d|ml\s?3\d\d|mh\s?3\d\d|tdp-?3\d\d|zd\s?4\d\d\s*-?\s*300|zt4\d\d-?300|gx430|zd421-300|zd621-300|300\s?dpi)\b)"};
  RE2 dpi203Models{
      R"((?i)\b(te\s?2\d\d|ttp-?2\d\d|tx\s?2\d\d|ta\s?2\d\d|da\s?2\d\d|ml\s?2\d\d|tdp-?2\d\d|zd\s?2\d\d|zd\s?4\d\d|gk420|gc420|gx420|203\s?dpi)\b)"};
  RE2 zplMakers{R"((?i)\b(zebra|zdesigner|honeywell|datamax|intermec|argox|idprt|mertech)\b)"};
  RE2 mertechWord{R"((?i)\bmertech\b)"};
  RE2 mertechTSPLPort{R"((?i)^mertech.*t$)"};
  RE2 godexWord{R"((?i)\bgodex\b)"};
  RE2 godexModel{R"((?i)\b(?:g|rt|ge|zx|ez|hd|dt|bp|mx)[-\s]?\d(\d)\d{1,2}i?\b)"};
};

// Compiled once, immutable, shared by every caller.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool found(const RE2& re, const std::string& s) { return RE2::PartialMatch(s, re); }

// 203, 300 or 600 from the second digit of a Godex model number; 0 if none.
int godexDPI(const std::string& s) {
  const Patterns& p = patterns();
  if (!found(p.godexWord, s)) return 0;
  std::string digit;
  if (!RE2::PartialMatch(s, p.godexModel, &digit)) return 0;
  switch (digit[0]) {
    case '0':
    case '1':
    case '2':
      return 203;
    case '3':
      return 300;
    case '6':
      return 600;
    default:
      return 0;
  }
}

}  // namespace

std::string Trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool IsMertech(const std::string& nameAndDriver) { return found(patterns().mertechWord, nameAndDriver); }

Info Classify(Info info) {
  const Patterns& p = patterns();
  const std::string s = info.Name + " " + info.Driver;
  info.IsLabel = found(p.labelMakers, s);
  if (found(p.godexWord, s)) info.GuessedLanguage = "ezpl";
  else if (found(p.zplMakers, s)) info.GuessedLanguage = "zpl";
  if (found(p.mertechWord, s)) {
    info.OneLanguage = true;
    if (found(p.mertechTSPLPort, Trim(info.PortModel))) info.GuessedLanguage = "tspl";
  }
  // A network printer of no known make: its language is whatever it is set to.
  if (info.Kind == "tcp" && !info.IsLabel) info.OneLanguage = true;
  if (found(p.dpi300Models, s)) info.GuessedDPI = 300;
  else if (found(p.dpi203Models, s)) info.GuessedDPI = 203;
  else info.GuessedDPI = godexDPI(s);
  return info;
}

std::string Describe(const Info& info) {
  if (info.Kind == "tcp") return fmt::format("{} ({}:{})", info.Name, info.Host, info.TCP);
  if (!info.Port.empty()) return fmt::format("{} ({})", info.Name, info.Port);
  return info.Name;
}

}  // namespace zm::printer
