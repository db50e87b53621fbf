/*
 * Copies printers and their health into flat JSON objects; a printer's fields are written even
 * when empty or zero.
 */
#include "printer/json.hpp"

namespace zm::printer {

json::Object ToJSON(const Info& i) {
  json::Object o;
  o["Key"] = i.Key;
  o["Name"] = i.Name;
  o["Driver"] = i.Driver;
  o["Port"] = i.Port;
  o["Kind"] = i.Kind;
  o["Host"] = i.Host;
  o["TCP"] = i.TCP;
  o["IsLabel"] = i.IsLabel;
  o["GuessedDPI"] = i.GuessedDPI;
  o["GuessedLanguage"] = i.GuessedLanguage;
  o["PortModel"] = i.PortModel;
  o["OneLanguage"] = i.OneLanguage;
  return o;
}

json::Object ToJSON(const Health& h) {
  json::Object o;
  // A printer without a fault gives {}, so a missing "offline" means false.
  if (h.Offline) o["offline"] = true;
  if (!h.Reason.empty()) o["reason"] = h.Reason;
  return o;
}

}  // namespace zm::printer
