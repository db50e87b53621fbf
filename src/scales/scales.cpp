/*
 * Holds the lookup tables and conversions that the scales module is built on. A configured scale
 * enters through fromConfig, which matches its driver id against the protocol drivers first and
 * the pass-through models second; the resulting Info then goes to JSON or to a one-line
 * description. Text that a scale sends about itself is trimmed and checked by cleanName, and the
 * Make functions turn failures into typed errors with a readable sentence. The tables are function
 * statics, filled on first use and constant afterwards.
 */
#include "scales/scales.hpp"

#include <algorithm>

#include <re2/re2.h>

#include <fmt/format.h>

#include "net/dial.hpp"
#include "scales/protocols.hpp"

namespace zm::scales {

json::Object ToJSON(const Reading& r) {
  json::Object o;
  o["weight"] = r.Weight;
  o["stable"] = r.Stable;
  o["zero"] = r.Zero;
  o["tare"] = r.Tare;
  o["tareWeight"] = r.TareWeight;
  o["overload"] = r.Overload;
  return o;
}

std::string SerialMode::Text() const { return fmt::format("{} {}{}{}", Baud, DataBits, Parity, StopBits); }

const std::vector<const Driver*>& Drivers() {
  static const std::vector<const Driver*> table = {&casCLDriver(), &casCL5000Driver(), &mertechDriver(),
                                                   &massaK1CDriver(), &massaK100Driver()};
  return table;
}

const Driver* FindDriver(std::string_view id) {
  for (const Driver* d : Drivers())
    if (d->ID() == id) return d;
  return nullptr;
}

const std::vector<LinkModel>& LinkModels() {
  static const std::vector<LinkModel> table = {
      {"mertech-m-er-725", "MERTECH M-ER 725", "", 1112,
       "включите на весах протокол POS2 в «Настройки → Протоколы» и перезапустите программу весов.", "", true},
      {"network", "Другие весы по сети", "Весы по сети", 0,
       "проверьте порт и что обмен по сети включён в настройках весов.",
       "Вес с этих весов читает кабинет, Мостин только связывает их по сети. Протокол кабинет определит сам: "
       "MERTECH POS2-M или CAS-M. Весы Масса-К выберите в списке их моделью. Порт посмотрите в сетевых настройках "
       "весов.",
       false},
  };
  return table;
}

// The pointer leads into the static table, which does not change after it is built, so callers may
// keep it. An unknown id gives null.
const LinkModel* FindLinkModel(std::string_view id) {
  for (const LinkModel& m : LinkModels())
    if (m.ID == id) return &m;
  return nullptr;
}

json::Object ToJSON(const Info& i) {
  json::Object o;
  o["key"] = i.Key;
  o["name"] = i.Name;
  o["model"] = i.Model;
  // Empty strings and a zero port are left out of the object, while key, name, model and kind are
  // present even when empty.
  if (!i.Driver.empty()) o["driver"] = i.Driver;
  if (!i.Link.empty()) o["link"] = i.Link;
  o["kind"] = i.Kind;
  if (!i.Host.empty()) o["host"] = i.Host;
  if (i.Port != 0) o["port"] = i.Port;
  if (!i.Serial.empty()) o["serial"] = i.Serial;
  return o;
}

Info fromConfig(const config::Scale& s) {
  // The values follow the field order of Info; the two empty strings are Driver and Link.
  // Reordering the struct's fields would silently mix up the texts here.
  Info i{s.Key, s.Name, s.Model, "", "", s.Kind, s.Host, s.Port, s.Serial};
  // At most one of Driver and Link gets filled. An id found in neither table leaves both empty and
  // keeps the model text from the configuration.
  if (const Driver* d = FindDriver(s.Driver)) {
    i.Driver = d->ID();
    i.Model = d->Title();
  } else if (const LinkModel* m = FindLinkModel(s.Driver)) {
    i.Link = m->ID;
    // The label is the shorter name for a description: "network" shows as "Весы по сети", while a
    // model without a label shows its title.
    i.Model = m->Label.empty() ? m->Title : m->Label;
  }
  return i;
}

std::string Describe(const Info& i) {
  std::string place = i.Kind == "tcp" ? fmt::format("сеть {}:{}", i.Host, i.Port) : i.Serial;
  if (i.Model.empty()) return fmt::format("{} · {}", i.Name, place);
  return fmt::format("{} · {} · {}", i.Name, i.Model, place);
}

std::string describeScale(const config::Scale& s) { return Describe(fromConfig(s)); }

std::string place(const config::Scale& s) {
  return s.Kind == "tcp" ? net::JoinHostPort(s.Host, s.Port) : "на " + s.Serial;
}

std::string lostOverNetwork(std::string_view where) {
  return fmt::format("Весы {} перестали отвечать: проверьте, что они включены и подключены к сети.", where);
}

namespace {

// Needs i < s.size(). On true, len is the blank's size in bytes, 1 or 2; on false it is left as it
// was.
bool blankAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  // U+0085 and U+00A0 are blanks too.
  if (c == 0xC2 && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
    len = 2;
    return true;
  }
  return false;
}

}  // namespace

std::string trimBlanks(std::string_view s) {
  size_t len = 0;
  size_t b = 0;
  while (b < s.size() && blankAt(s, b, len)) b += len;
  size_t e = s.size();
  while (e > b) {
    // Step back over one rune and see whether it is a blank.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The blank must end exactly at e. In "a", 0x20, 0x80 the step back lands on the space, whose
    // length 1 ends one byte short of e, so the stray byte stops the trimming.
    if (!blankAt(s, start, len) || start + len != e) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

std::string cleanName(std::string_view text) {
  // The length is counted apart: {1,48} over these classes makes RE2's
  // program too large for its DFA.
  static const RE2 namePattern(R"(^[\p{L}\p{N} /+._()-]+$)");
  std::string t = trimBlanks(text);
  // Counts code points by skipping UTF-8 continuation bytes: "Весы" is 8 bytes but 4 runes.
  size_t runes = std::count_if(t.begin(), t.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  if (runes > 48 || !RE2::FullMatch(t, namePattern)) return "";
  return t;
}

bool passing(const Error& e) { return e.Is(ErrNoAnswer) || e.Is(ErrGarbled); }

Error MakeLinkError(std::string reason, std::optional<Error> cause) {
  // Composed before reason and cause are moved into LinkError below; a cause is also copied into
  // the list of causes.
  std::string text = cause ? reason + ": " + cause->Text() : reason;
  std::vector<Error> causes;
  if (cause) causes.push_back(*cause);
  return Error::Typed(LinkError{std::move(reason), std::move(cause)}, std::move(text), std::move(causes));
}

Error MakeRefusedError(int code, std::string text) {
  // Code 5 without a text reads "весы ответили ошибкой 5"; a text, when there is one, replaces the
  // number in the sentence.
  std::string shown = "весы ответили ошибкой " + (text.empty() ? std::to_string(code) : text);
  return Error::Typed(RefusedError{code, std::move(text)}, std::move(shown));
}

}  // namespace zm::scales
