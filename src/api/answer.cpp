// The cabinet server's answers: the envelope every call shares and what a
// status and body mean for the caller.
#include "api/answer.hpp"

#include <algorithm>
#include <cctype>

namespace zm::api {
namespace {

// The server's answer envelope; status and message are kept raw.
struct Envelope {
  json::Value Status;
  json::Value Data;
  std::optional<APIError> Err;
  json::Value Message;
};

bool sameKey(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

Result<void> readAPIError(const json::Value& v, APIError& out) {
  if (v.is_null()) return Ok();
  const json::Object* o = v.if_object();
  if (!o) return Fail(json::TypeError(v, "объект"));
  // The three common members are matched without regard to case.
  for (const auto& kv : *o) {
    std::string_view k = kv.key();
    Result<void> r;
    if (sameKey(k, "status")) r = json::Read(kv.value(), out.Status);
    else if (sameKey(k, "code")) r = json::Read(kv.value(), out.Code);
    else if (sameKey(k, "message")) r = json::Read(kv.value(), out.Message);
    if (!r) return Fail(Errorf("поле «{}»: {}", k, r.error()));
  }
  return json::ObjectReader(v).Field("companyName", out.CompanyName).Field("revokedAt", out.RevokedAt).Finish();
}

Result<Envelope> decodeEnvelope(const std::string& body) {
  auto v = json::Parse(body);
  if (!v) return Fail(v.error());
  Envelope env;
  if (v->is_null()) return env;
  const json::Object* o = v->if_object();
  if (!o) return Fail(json::TypeError(*v, "объект"));
  if (auto* s = o->if_contains("status")) env.Status = *s;
  if (auto* d = o->if_contains("data")) env.Data = *d;
  if (auto* m = o->if_contains("message")) env.Message = *m;
  if (auto* e = o->if_contains("error"); e && !e->is_null()) {
    env.Err.emplace();
    if (auto r = readAPIError(*e, *env.Err); !r) return Fail(Wrap("поле «error»", r.error()));
  }
  return env;
}

// A text, or a list of texts joined with "; "; anything else is no text.
std::string flatten(const json::Value& m) {
  if (m.is_string()) return std::string(m.get_string());
  const json::Array* a = m.if_array();
  if (!a) return "";
  std::string out;
  for (const auto& item : *a) {
    if (!item.is_string()) return "";
    if (!out.empty()) out += "; ";
    out += item.get_string();
  }
  return out;
}

// Only a 2xx answer is the server's: a redirect (the client follows none)
// or an interim answer means the request was not carried out.
std::optional<Error> notAnAnswer(int status, std::string_view location) {
  if ((status >= 200 && status < 300) || status >= 400) return std::nullopt;
  std::string text = fmt::format("сервер ответил {}", status);
  if (status >= 300) {
    text += location.empty() ? ": перенаправление не выполняется"
                             : fmt::format(": перенаправление на {} не выполняется", location);
  }
  return MakeAPIError({.Status = status, .Message = std::move(text)});
}

}  // namespace

Result<json::Value> detail::Interpret(int status, std::string_view location, const std::string& body) {
  if (auto e = notAnAnswer(status, location)) return Fail(*e);
  if (status == 401) {
    auto env = body.empty() ? Result<Envelope>(Envelope{}) : decodeEnvelope(body);
    if (env && env->Err && (env->Err->Code == "device_revoked" || env->Err->Code == "device_unknown"))
      return Fail(MakeRevokedError({env->Err->CompanyName, env->Err->RevokedAt}));
    return Fail(ErrUnauthorized);
  }
  Envelope env;
  if (!body.empty()) {
    auto decoded = decodeEnvelope(body);
    if (!decoded) {
      if (status < 400) return Fail(Errorf("неожиданный ответ сервера: {}", decoded.error()));
      return Fail(MakeAPIError({.Status = status, .Message = fmt::format("сервер ответил {}", status)}));
    }
    env = std::move(*decoded);
  }
  bool refused = env.Status.is_bool() && !env.Status.get_bool();
  if (status >= 400 || refused) {
    APIError e{.Status = status};
    if (env.Err) {
      e.Code = env.Err->Code;
      e.Message = env.Err->Message;
    }
    if (e.Message.empty()) e.Message = flatten(env.Message);
    if (e.Message.empty()) e.Message = fmt::format("сервер ответил {}", status);
    if (status == 403 && e.Message.starts_with("Требуется вход"))
      return Fail(Errorf("{}: устройство удалено из кабинета", ErrUnauthorized));
    return Fail(MakeAPIError(std::move(e)));
  }
  return std::move(env.Data);
}

}  // namespace zm::api
