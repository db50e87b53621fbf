/*
 * Turns the agent's state into JSON and its errors into sentences for the user. The status writer
 * calls the job writer for each recent job, and both give times in the platform's local RFC 3339
 * form. The two error functions test for the same cases, but one words them and the other leaves
 * them out.
 */
#include "agent/agent.hpp"
#include "platform/system.hpp"

namespace zm::agent {

json::Value ToJSON(const JobRecord& r) {
  json::Object o;
  o["id"] = r.ID;
  o["printerKey"] = r.PrinterKey;
  o["name"] = r.Name;
  o["bytes"] = r.Bytes;
  o["status"] = r.Status;
  if (!r.Message.empty()) o["message"] = r.Message;
  o["at"] = platform::LocalRFC3339(r.At);
  return o;
}

json::Value ToJSON(const Status& s) {
  json::Object o;
  o["connected"] = s.Connected;
  o["lastPollAt"] = platform::LocalRFC3339(s.LastPollAt);
  o["lastSyncAt"] = platform::LocalRFC3339(s.LastSyncAt);
  if (!s.LastError.empty()) o["lastError"] = s.LastError;
  if (!s.SyncError.empty()) o["syncError"] = s.SyncError;
  o["printed"] = s.Printed;
  o["failed"] = s.Failed;
  // No list at all is written as null and an empty list as [], so a reader can tell the two apart.
  if (s.RecentJobs) {
    json::Array jobs;
    for (const auto& r : *s.RecentJobs) jobs.push_back(ToJSON(r));
    o["recentJobs"] = std::move(jobs);
  } else {
    o["recentJobs"] = nullptr;
  }
  o["pollSeconds"] = s.PollSeconds;
  o["channel"] = s.Channel;
  return o;
}

// A 503 gets the general sentence and its own text is dropped; a 404 comes out with its own text.
// Errors that carry no APIError have to be caught before the last line, which reads through the
// pointer.
std::string explain(const Error& err) {
  const auto* apiErr = err.As<api::APIError>();
  if (err.Is(api::ErrUnauthorized)) return "Кабинет больше не принимает этот Мостин. Подключите его заново кодом из кабинета.";
  if (err.Is(api::ErrUnreachable))
    return "Сервер кабинета не отвечает. Проверьте интернет на этом компьютере: Мостин подключится сам, когда связь вернётся.";
  if (apiErr && apiErr->Status >= 500)
    return "Сервер кабинета временно недоступен. Мостин подключится сам, когда он заработает.";
  if (!apiErr) return "Сервер кабинета ответил непонятно. Если это повторяется, отправьте журнал в поддержку.";
  return apiErr->Text();
}

// An empty result stands for trouble with the connection or the link as a whole; other errors,
// APIError or not, give their own text.
std::string syncRefusal(const Error& err) {
  const auto* apiErr = err.As<api::APIError>();
  if (err.Is(api::ErrUnauthorized) || err.Is(api::ErrUnreachable) || (apiErr && apiErr->Status >= 500)) return "";
  return err.Text();
}

}  // namespace zm::agent
