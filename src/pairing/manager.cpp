/*
 * Runs a link request from a page's first call to a stored binding. Begin creates the single
 * request in state "waiting", Offer moves it to "asking" and spawns confirm, and Status lets the
 * page poll. The confirm task previews the token, asks the person, connects, stores the binding
 * and revokes the old one; finish then publishes the result. The request and the cool-down are
 * shared between callers and the task, so both are touched only under mu_, which is not held
 * across a co_await. The task works on its own copy of the request.
 */
#include "pairing/manager.hpp"

#include "core/random.hpp"

namespace zm::pairing {

namespace asio = boost::asio;

// Server calls of one confirmation share one deadline; its timer goes with it.
struct EndScope {
  ScopePtr scope;
  ~EndScope() { scope->Cancel(); }
};

namespace {

constexpr auto kRequestLife = std::chrono::seconds(120);
constexpr auto kCooldown = std::chrono::seconds(30);
// Covers the preview, the person's answer and Connect together. The window is given 110 s, which
// leaves about 70 s for the two server calls.
constexpr auto kServerLimit = std::chrono::seconds(180);
constexpr auto kRevokeLimit = std::chrono::seconds(10);

// These coroutines reach c_ when they are resumed, so the adapter must outlive a pending call; run
// holds its shared_ptr until the calls are done.
class apiClient final : public Client {
 public:
  explicit apiClient(api::Client c) : c_(std::move(c)) {}

  asio::awaitable<Result<api::ConnectResult>> Connect(ScopePtr scope, std::string initToken, std::string deviceName,
                                                      std::string verifier) override {
    auto op = c_.Connect(std::move(scope), std::move(initToken), std::move(deviceName), std::move(verifier));
    co_return co_await std::move(op);
  }
  asio::awaitable<Result<api::Preview>> Preview(ScopePtr scope, std::string linkToken) override {
    auto op = c_.Preview(std::move(scope), std::move(linkToken));
    co_return co_await std::move(op);
  }

 private:
  api::Client c_;
};

std::string trimmedSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// An empty string is blank too, since the search finds nothing in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

desktop::Prompt notProduction(const Manager::Request& req) {
  desktop::Prompt p;
  p.Instruction = "Это не боевой сервер";
  p.Facts = {{"Адрес", req.host}};
  p.Content = "Этой версии Мостина подключаться к нему нельзя: настоящие этикетки остановились бы.";
  p.Tone = desktop::ToneError;
  return p;
}

desktop::Prompt expiredNotice() {
  desktop::Prompt p;
  p.Instruction = "Запрос устарел";
  p.Content =
      "Подтвердить можно в течение 2 минут. Мостин не подключён, ничего не изменилось. Вернитесь в кабинет и нажмите "
      "«Подключить» снова.";
  p.Tone = desktop::ToneError;
  return p;
}

desktop::Prompt connectedNotice(const Manager::Request& req, const api::ConnectResult& r) {
  desktop::Prompt p;
  p.Instruction = "Мостин подключён к " + oneLine(r.CompanyName);
  p.Facts = {{"ИНН", oneLine(r.CompanyINN)}, {"Сервер", req.host}};
  p.Content = "Не вы? Откройте настройки Мостина и нажмите «Отключить».";
  p.Tone = desktop::ToneSuccess;
  p.Timeout = std::chrono::seconds(15);
  return p;
}

// A binding counts only with both a server and a secret; the device id alone proves nothing.
bool linked(const config::Data& d) { return !d.Server.empty() && !d.SecretToken.empty(); }

}  // namespace

std::shared_ptr<Client> APIClient(api::Client c) { return std::make_shared<apiClient>(std::move(c)); }

json::Value ToJSON(const Status& s) {
  json::Object o{{"state", s.State}};
  if (!s.Message.empty()) o["message"] = s.Message;
  return o;
}

json::Value ToJSON(const Begun& b) {
  return json::Object{
      {"requestId", b.RequestID}, {"deviceId", b.DeviceID}, {"challenge", b.Challenge}, {"deviceName", b.DeviceName}};
}

desktop::Prompt confirmation(const Manager::Request& req, const api::Preview& preview, const config::Data& current) {
  std::string name = oneLine(preview.CompanyName);
  std::string server = preview.Environment == "production" ? "Зенвир, боевой" : "Тестовый сервер";
  desktop::Prompt p;
  p.Title = "Зенвир Мостин: подключение к кабинету";
  p.Instruction = "Подключить к " + name + "?";
  p.Facts = {{"ИНН", oneLine(preview.CompanyINN)},
             {"Запросил", oneLine(preview.UserEmail)},
             {"Сервер", server + " · " + req.host}};
  p.Content = "Компания сможет печатать на принтерах этого компьютера.";
  p.Caution = "Не нажимали «Подключить» в кабинете? Выберите «Не подключать».";
  p.Tone = desktop::ToneNone;
  p.DeclineLabel = "Не подключать";
  p.AcceptLabel = "Подключить";
  p.Delay = std::chrono::seconds(2);
  p.Timeout = std::chrono::seconds(110);
  // A linked computer gets the switching text over the defaults set above; the facts, delay and
  // timeout stay the same.
  if (linked(current)) {
    p.Tone = desktop::ToneWarning;
    p.DeclineLabel = "Оставить как есть";
    p.AcceptLabel = "Переключить";
    p.Instruction = "Переключить на " + name + "?";
    p.Content = "Сейчас Мостин подключён к " + oneLine(current.CompanyName) +
                ". Её задания перестанут сюда приходить, запись будет отозвана.";
    p.Caution = "Не нажимали «Переключить» в кабинете? Выберите «Оставить как есть».";
  }
  return p;
}

// Offer calls shared_from_this, which needs an object owned by a shared_ptr, as made here.
std::shared_ptr<Manager> Manager::Make(Deps deps, asio::any_io_executor ex) {
  return std::make_shared<Manager>(Private{}, std::move(deps), std::move(ex));
}

// tasks_ is built from deps_.Logger, so deps_ must stay declared before tasks_ in the class.
Manager::Manager(Private, Deps deps, asio::any_io_executor ex)
    : deps_(std::move(deps)), ex_(std::move(ex)), tasks_(std::make_shared<TaskGroup>(deps_.Logger)) {}

Result<Begun> Manager::Begin(std::string_view origin) {
  if (deps_.Remote && deps_.Remote()) return Fail(ErrRemoteSession);
  auto target = serverForOrigin(*deps_.Config, origin);
  if (!target) return Fail(target.error());
  Request req{.id = randomID(16),
              .deviceID = randomID(16),
              .verifier = randomID(32),
              .server = std::move(target->Server),
              .host = std::move(target->Host),
              .devPage = target->DevPage,
              .status = {"waiting", ""}};
  {
    std::lock_guard lk(mu_);
    MonoTime t = now();
    // A "waiting" or finished request is simply replaced, and its id then reads as expired. One in
    // "asking" is kept, because its window may be open and its task still has to report.
    if (cooldownUntil_ && t < *cooldownUntil_) return Fail(ErrCooldown);
    if (request_ && request_->status.State == "asking") return Fail(ErrAlreadyAsking);
    req.begun = t;
    request_ = req;
  }
  std::string deviceName = deps_.Config->Read([](const config::Data& d) { return d.DeviceName; });
  return Begun{req.id, req.deviceID, api::SHA256Hex(req.verifier), std::move(deviceName)};
}

Result<void> Manager::Offer(std::string_view origin, std::string_view requestID, std::string_view linkToken) {
  // Checked before the state changes, so a blank token does not use up the request.
  if (blank(linkToken)) return Fail(ErrRequestExpired);
  auto target = serverForOrigin(*deps_.Config, origin);
  if (!target) return Fail(target.error());
  Request req;
  {
    std::lock_guard lk(mu_);
    // The page must lead to the same server as at Begin, because the device id and verifier were
    // made for that server. An age of exactly 120 s still passes.
    if (!request_ || request_->id != requestID || request_->status.State != "waiting" ||
        request_->server != target->Server || now() - request_->begun > kRequestLife)
      return Fail(ErrRequestExpired);
    // Changed under the same lock as the check, so of two simultaneous offers only one starts a
    // window; the other fails as expired.
    request_->status = {"asking", ""};
    req = *request_;
  }
  tasks_->Spawn(ex_, confirm(shared_from_this(), std::move(req), std::string(linkToken)), "подтверждение подключения");
  return Ok();
}

pairing::Status Manager::Status(std::string_view requestID) const {
  std::lock_guard lk(mu_);
  if (!request_ || request_->id != requestID) return {"expired", ""};
  // Only "waiting" ages out. An offer made at 119 s may keep its window open well past 120 s, and
  // the page must go on seeing "asking".
  if (request_->status.State == "waiting" && now() - request_->begun > kRequestLife) return {"expired", ""};
  return request_->status;
}

asio::awaitable<void> Manager::Wait() {
  auto idle = tasks_->Idle();
  co_await std::move(idle);
}

// Static, with self held in the coroutine frame, so the manager lives until the task ends. finish
// comes before tell: the page gets its result without waiting for the person to close the notice.
asio::awaitable<void> Manager::confirm(std::shared_ptr<Manager> self, Request req, std::string linkToken) {
  auto op = self->run(req, std::move(linkToken));
  Outcome out = co_await std::move(op);
  self->finish(req, out.state, out.message);
  if (!out.notice) co_return;
  auto told = self->tell(std::move(*out.notice));
  co_await std::move(told);
}

// Each way out returns an Outcome and leaves the shared state to finish. Nothing is written to the
// configuration before the person accepts.
asio::awaitable<Manager::Outcome> Manager::run(Request req, std::string linkToken) {
  EndScope end{Scope::Make()->WithTimeout(ex_, kServerLimit)};
  auto client = deps_.NewClient(req.server, req.deviceID);
  auto previewOp = client->Preview(end.scope, linkToken);
  auto preview = co_await std::move(previewOp);
  if (!preview) co_return refusal(preview.error());
  // Only a configured developer page may link to a server that does not call itself "production";
  // for others this ends before any question is asked.
  if (preview->Environment != "production" && !req.devPage)
    co_return Outcome{"refused", "Это не боевой сервер, подключение отменено", notProduction(req)};

  config::Data current = deps_.Config->Snapshot();
  // Already linked to this company at this server: the page is told "connected" with no window and
  // no new binding. A stored number of 0 is unknown and must not count as a match, so such a
  // binding goes on to the question.
  if (linked(current) && trimmedSlashes(current.Server) == req.server && current.CompanyID != 0 &&
      current.CompanyID == preview->CompanyID)
    co_return Outcome{"connected", "", std::nullopt};

  auto askOp = deps_.Ask(confirmation(req, *preview, current));
  auto answer = co_await std::move(askOp);
  if (!answer) {
    log("окно подтверждения не открылось: {}", answer.error());
    co_return Outcome{"failed", "Не удалось открыть окно Мостина. Подключите кодом", std::nullopt};
  }
  if (*answer == desktop::AnswerTimeout) co_return Outcome{"expired", "", std::nullopt};
  // Any answer other than accept or timeout is a refusal, and "declined" starts the cool-down in
  // finish; a timeout does not.
  if (*answer != desktop::AnswerAccept) co_return Outcome{"declined", "", std::nullopt};
  auto connectOp = connect(std::move(req), std::move(linkToken), end.scope, client);
  co_return co_await std::move(connectOp);
}

// Completes an accepted request. The verifier goes out here for the first time, so the server can
// compare it with the challenge the page got from Begin.
asio::awaitable<Manager::Outcome> Manager::connect(Request req, std::string linkToken, ScopePtr scope,
                                                   std::shared_ptr<Client> client) {
  std::string deviceName = deps_.Config->Read([](const config::Data& d) { return d.DeviceName; });
  auto op = client->Connect(scope, std::move(linkToken), std::move(deviceName), req.verifier);
  auto linkedTo = co_await std::move(op);
  if (!linkedTo) co_return refusal(linkedTo.error());

  // Read before Bind replaces it, and read afresh instead of using run's snapshot, because the
  // binding may have changed while the window was open.
  config::Binding old = deps_.Config->CurrentBinding();
  const api::ConnectResult& r = *linkedTo;
  if (auto bound = deps_.Config->Bind(req.server, req.deviceID, r.SecretToken, r.CompanyName, r.CompanyINN,
                                      r.CompanyID, r.UserEmail);
      !bound) {
    log("новая привязка не сохранилась: {}", bound.error());
    co_return Outcome{"failed", "Не удалось сохранить настройки Мостина", std::nullopt};
  }
  // One line each: a name from the server must not forge log lines.
  log("Мостин подключён к кабинету «{}» ({}), запросил {}", oneLine(r.CompanyName), req.server, oneLine(r.UserEmail));
  // Revoked only after the new binding is stored, so a failure above leaves the old one unrevoked.
  // The page keeps seeing "asking" meanwhile, for up to about kRevokeLimit.
  if (!old.SecretToken.empty()) {
    auto revoking = revokeOld(std::move(old));
    co_await std::move(revoking);
  }
  if (deps_.Linked) deps_.Linked();
  co_return Outcome{"connected", "", connectedNotice(req, r)};
}

// Turns a failed server call into what the page sees. An API error carries its own text, and its
// "expired" code also gets a notice on screen. Other errors are logged in full, while the page
// gets only a general message.
Manager::Outcome Manager::refusal(const Error& err) const {
  if (const auto* a = err.As<api::APIError>()) {
    if (a->Code == "expired") return {"expired", "", expiredNotice()};
    return {"failed", a->Text(), std::nullopt};
  }
  log("автоподключение: {}", err);
  if (err.Is(api::ErrUnreachable)) return {"failed", "Мостин не смог связаться с сервером", std::nullopt};
  return {"failed", "Сервер не подтвердил подключение", std::nullopt};
}

void Manager::finish(const Request& req, const std::string& state, const std::string& message) {
  std::lock_guard lk(mu_);
  // The id check keeps a late result from landing on another request.
  if (request_ && request_->id == req.id) request_->status = {state, message};
  // The cool-down belongs to the manager, not to a page: after a refusal at 100 s, Begin fails for
  // every origin until 130 s.
  if (state == "declined") cooldownUntil_ = now() + kCooldown;
}

// Shows a notice that needs no decision, so the answer is dropped and only a failure to open is
// logged. The notices built above leave the title and the button label empty, and they are filled
// in here.
asio::awaitable<void> Manager::tell(desktop::Prompt notice) {
  if (notice.Title.empty()) notice.Title = "Зенвир Мостин";
  if (notice.DeclineLabel.empty()) notice.DeclineLabel = "Закрыть";
  auto op = deps_.Ask(std::move(notice));
  auto shown = co_await std::move(op);
  if (!shown) log("окно не открылось: {}", shown.error());
}

asio::awaitable<void> Manager::revokeOld(config::Binding old) {
  if (!deps_.Revoke) co_return;
  // A separate scope, so the time already spent on the confirmation does not shorten the revoke. A
  // failure is only logged, and the new binding stays.
  EndScope end{Scope::Make()->WithTimeout(ex_, kRevokeLimit)};
  auto op = deps_.Revoke(end.scope, old.Server, old.DeviceID, old.SecretToken);
  auto revoked = co_await std::move(op);
  if (!revoked) log("прежняя привязка не отозвана: {}", revoked.error());
}

}  // namespace zm::pairing
