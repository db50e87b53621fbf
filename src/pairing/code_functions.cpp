/*
 * Resolves a connection code to a server and token, then makes one API call with them, or revokes
 * with the stored binding. Connect and Preview both start from codeServer, so a bad code fails
 * before a client is built. Connect alone changes the configuration, and does so only once the
 * server has accepted the token. Each call gets its own client, and a failure goes back to the
 * caller.
 */
#include "pairing/code_functions.hpp"

#include "core/random.hpp"
#include "core/version.hpp"
#include "pairing/one_line.hpp"

namespace zm::pairing {

json::Value ToJSON(const CodePreview& p) {
  json::Object o = api::ToJSON(p.Preview).as_object();
  o["server"] = p.Server;
  return o;
}

Result<CodeServer> codeServer(const config::Config& cfg, std::string_view code) {
  auto parsed = api::ParseConnectCode(code);
  if (!parsed) return Fail(parsed.error());
  std::string dev = cfg.Read([](const config::Data& d) { return d.DevServer; });
  while (!dev.empty() && dev.back() == '/') dev.pop_back();
  return CodeServer{dev.empty() ? parsed->BaseURL : dev, parsed->Token};
}

CodeFunctions::CodeFunctions(std::shared_ptr<config::Config> cfg, NewClientFunc newClient, LoggerPtr logger)
    : cfg_(std::move(cfg)), newClient_(std::move(newClient)), logger_(std::move(logger)) {}

boost::asio::awaitable<Result<void>> CodeFunctions::Connect(ScopePtr scope, std::string code) {
  auto target = codeServer(*cfg_, code);
  if (!target) co_return Fail(target.error());
  std::string deviceID = randomID(16);
  api::Client client = newClient_(target->Server, deviceID);
  std::string deviceName = cfg_->Read([](const config::Data& d) { return d.DeviceName; });
  auto linked = co_await client.Connect(scope, target->Token, deviceName, "");
  if (!linked) co_return Fail(linked.error());
  // The new device id is stored together with the secret issued for it, so a refusal above leaves
  // the stored binding as it was.
  auto bound = cfg_->Bind(target->Server, deviceID, linked->SecretToken, linked->CompanyName, linked->CompanyINN,
                          linked->CompanyID, linked->UserEmail);
  if (!bound) co_return Fail(bound.error());
  // One line: a name from the server must not forge log lines.
  if (logger_) logger_->Printf("Мостин подключён к кабинету «{}» ({}) по коду", oneLine(linked->CompanyName), target->Server);
  co_return Ok();
}

boost::asio::awaitable<Result<CodePreview>> CodeFunctions::Preview(ScopePtr scope, std::string code) {
  auto target = codeServer(*cfg_, code);
  if (!target) co_return Fail(target.error());
  std::string deviceID = cfg_->Read([](const config::Data& d) { return d.DeviceID; });
  api::Client client = newClient_(target->Server, deviceID);
  auto preview = co_await client.Preview(scope, target->Token);
  if (!preview) co_return Fail(preview.error());
  co_return CodePreview{std::move(*preview), target->Server};
}

boost::asio::awaitable<Result<void>> CodeFunctions::Revoke(ScopePtr scope) {
  config::Binding b = cfg_->CurrentBinding();
  api::Client client = newClient_(b.Server, b.DeviceID);
  // newClient_ gives a client without a secret, so it is set before the signed call. The stored
  // binding is not removed here.
  client.Secret = b.SecretToken;
  co_return co_await client.Revoke(scope);
}

}  // namespace zm::pairing
