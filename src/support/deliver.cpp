// Where a report goes, and the send-logs function of the settings page.
#include "config/config.hpp"
#include "core/version.hpp"
#include "platform/system.hpp"
#include "support/support.hpp"

namespace zm::support {

namespace asio = boost::asio;

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// One path: its success noted as arrived, its failure under its name.
asio::awaitable<void> tryPath(ScopePtr scope, Sender send, Report r, std::string arrived, std::string name,
                              std::vector<std::string>* oks, std::vector<std::string>* fails) {
  // send stays in this frame until the await ends, which keeps alive what it captured, such as the
  // site sender whose Send is running.
  auto op = send(std::move(scope), std::move(r));
  auto sent = co_await std::move(op);
  if (sent) oks->push_back(std::move(arrived));
  else fails->push_back(name + ": " + sent.error().Text());
}

asio::awaitable<Result<std::string>> sendLogs(SendLogsDeps d, ScopePtr scope, std::string comment) {
  // One snapshot, so the name and the ID come from the same state of the settings.
  config::Data c = d.Config->Snapshot();
  Report r{.Version = kVersion,
           .Computer = fmt::format("{}, {}/{}", c.DeviceName, platform::OSWord(), platform::ArchWord()),
           .DeviceID = c.DeviceID,
           .Comment = std::move(comment),
           .Log = d.LogTail ? d.LogTail(kLogTail) : std::string()};
  // A sender left empty tells Deliver that this path does not exist.
  Sender cabinet, site;
  if (d.CreateIssue && d.Config->Connected())
    cabinet = [issue = d.CreateIssue](ScopePtr s, Report rep) {
      return issue(std::move(s), rep.Summary(), rep.Text());
    };
  if (d.Site) site = [sender = *d.Site](ScopePtr s, Report rep) { return sender.Send(std::move(s), std::move(rep)); };
  auto op = Deliver(std::move(scope), std::move(cabinet), std::move(site), std::move(r));
  auto delivered = co_await std::move(op);
  if (!delivered) d.Logger->Printf("журнал в поддержку не отправлен: {}", delivered.error());
  else d.Logger->Print(*delivered);
  co_return delivered;
}

}  // namespace

asio::awaitable<Result<std::string>> Deliver(ScopePtr scope, Sender cabinet, Sender site, Report r) {
  // tryPath writes to these through pointers, so each call is awaited to its end before the lists
  // are read.
  std::vector<std::string> oks, fails;
  // One after the other: a failure on one path never stops the other.
  if (cabinet) {
    // Copies of scope and r go in, as the website path needs them too.
    auto op = tryPath(scope, std::move(cabinet), r, "в кабинет", "кабинет", &oks, &fails);
    co_await std::move(op);
  }
  if (site) {
    auto op = tryPath(scope, std::move(site), r, "на сайт", "сайт", &oks, &fails);
    co_await std::move(op);
  }
  // One arrival is enough for success, and a failure on the other path is then left out of the
  // text: with the cabinet failing and the website accepting, it ends in "на сайт".
  if (!oks.empty()) co_return "Журнал отправлен в поддержку " + join(oks, " и ");
  // No arrival and no failure means that both senders were empty.
  if (fails.empty()) co_return Fail("некуда отправлять журнал");
  co_return Fail(join(fails, "; "));
}

SendLogsFunc MakeSendLogs(SendLogsDeps deps) {
  // Each call copies deps into the sendLogs coroutine, so a send under way does not depend on this
  // function object staying alive.
  return [deps = std::move(deps)](ScopePtr scope, std::string comment) {
    return sendLogs(deps, std::move(scope), std::move(comment));
  };
}

}  // namespace zm::support
