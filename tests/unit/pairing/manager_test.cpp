// One-button linking on fakes: the window's answers, the refusals of the
// server, the time rules, and what reaches the configuration.
#include <regex>

#include <gtest/gtest.h>

#include "fakes.hpp"

namespace zm::pairing {
namespace {

using namespace testing;

const std::string kLK = "https://lk." + D;
const std::string kProduction = "https://api." + D;

std::vector<std::pair<std::string, std::string>> facts(const desktop::Prompt& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : p.Facts) out.emplace_back(f.Label, f.Value);
  return out;
}

// Start drives a request to its end, so everything can be checked straight away. The full order
// is: Begin hands out the ids, the server gives a preview for the token, the window asks, Connect
// sends the same token with the verifier, the binding is stored, and a second window tells of it.
TEST(Manager, AcceptedLinkIsStoredAndAnnounced) {
  Rig r;
  Begun b = r.Start(kLK);
  EXPECT_TRUE(std::regex_match(b.RequestID, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(b.DeviceID, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(b.DeviceID, "0123456789abcdef0123456789abcdef");  // a new device for the new binding
  EXPECT_EQ(b.DeviceName, "Касса-1");

  ASSERT_EQ(r.server_.made.size(), 1u);
  EXPECT_EQ(r.server_.made[0].server, kProduction);
  EXPECT_EQ(r.server_.made[0].deviceID, b.DeviceID);
  EXPECT_EQ(r.server_.previews, std::vector<std::string>{"link-1"});
  ASSERT_EQ(r.server_.connects.size(), 1u);
  const auto& c = r.server_.connects[0];
  EXPECT_EQ(c.token, "link-1");
  EXPECT_EQ(c.deviceName, "Касса-1");
  // 64 hex digits stand for 32 bytes. The challenge is the hash of the hex text itself; hashing
  // the decoded bytes would give another value.
  EXPECT_TRUE(std::regex_match(c.verifier, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(api::SHA256Hex(c.verifier), b.Challenge);

  ASSERT_EQ(r.window.shown.size(), 2u);
  const desktop::Prompt& ask = r.window.shown[0];
  EXPECT_EQ(ask.Title, "Зенвир Мостин: подключение к кабинету");
  EXPECT_EQ(ask.Instruction, "Подключить к ООО «Ромашка»?");
  EXPECT_EQ(facts(ask), (std::vector<std::pair<std::string, std::string>>{
                            {"ИНН", "7701234567"}, {"Запросил", "op@example.com"}, {"Сервер", "Зенвир, боевой · lk." + D}}));
  EXPECT_EQ(ask.Content, "Компания сможет печатать на принтерах этого компьютера.");
  EXPECT_EQ(ask.Caution, "Не нажимали «Подключить» в кабинете? Выберите «Не подключать».");
  EXPECT_EQ(ask.Tone, desktop::ToneNone);
  EXPECT_EQ(ask.DeclineLabel, "Не подключать");
  EXPECT_EQ(ask.AcceptLabel, "Подключить");
  EXPECT_EQ(ask.Delay, 2s);
  EXPECT_EQ(ask.Timeout, 110s);

  const desktop::Prompt& told = r.window.shown[1];
  EXPECT_EQ(told.Title, "Зенвир Мостин");
  EXPECT_EQ(told.Instruction, "Мостин подключён к ООО «Ромашка»");
  EXPECT_EQ(facts(told), (std::vector<std::pair<std::string, std::string>>{{"ИНН", "7701234567"}, {"Сервер", "lk." + D}}));
  EXPECT_EQ(told.Content, "Не вы? Откройте настройки Мостина и нажмите «Отключить».");
  EXPECT_EQ(told.Tone, desktop::ToneSuccess);
  EXPECT_EQ(told.DeclineLabel, "Закрыть");
  EXPECT_EQ(told.AcceptLabel, "");
  EXPECT_EQ(told.Timeout, 15s);

  config::Data d = r.cfg->Snapshot();
  EXPECT_EQ(d.Server, kProduction);
  EXPECT_EQ(d.DeviceID, b.DeviceID);
  EXPECT_EQ(d.SecretToken, "secret-new");
  EXPECT_EQ(d.CompanyName, "ООО «Ромашка»");
  EXPECT_EQ(d.CompanyINN, "7701234567");
  EXPECT_EQ(d.CompanyID, 42);
  EXPECT_EQ(d.LinkedBy, "op@example.com");
  EXPECT_EQ(r.events, std::vector<std::string>{"linked"});  // nothing to revoke
  EXPECT_TRUE(r.Logged("Мостин подключён к кабинету «ООО «Ромашка»» (" + kProduction + "), запросил op@example.com"));
  EXPECT_EQ(json::Write(ToJSON(r.StatusOf(b))), R"({"state":"connected"})");
}

// Joins both JSON answers, the windows' texts, the log, the stored secret and the preview token,
// then searches them for the verifier. An output added later has to be appended to seen, or a leak
// there goes unnoticed.
TEST(Manager, TheVerifierLeavesOnlyWithConnect) {
  Rig r;
  Begun b = r.Start(kLK);
  ASSERT_EQ(r.server_.connects.size(), 1u);
  const std::string verifier = r.server_.connects[0].verifier;
  std::string seen = json::Write(ToJSON(b)) + json::Write(ToJSON(r.StatusOf(b)));
  for (const auto& p : r.window.shown) {
    seen += p.Title + p.Instruction + p.Content + p.Caution;
    for (const auto& f : p.Facts) seen += f.Label + f.Value;
  }
  for (const auto& l : r.logs) seen += l;
  seen += r.cfg->Snapshot().SecretToken + r.server_.previews[0];
  EXPECT_EQ(seen.find(verifier), std::string::npos);
  EXPECT_EQ(json::Write(ToJSON(b)).find("\"requestId\":"), 1u);  // record order: requestId, deviceId, challenge, deviceName
}

// The order matters: the new binding is stored, the old one is revoked with its own server, device
// id and secret, and then the link is announced. Revoking first would leave the computer without a
// working binding if the store then failed.
TEST(Manager, SwitchingStoresTheNewBindingThenRevokesTheOld) {
  Rig r;
  // The line break in the stored name must come out as a space in the question. The old server
  // differs from the new one, so the revocation can be seen to go to the old address.
  r.Link("https://api.stage2." + D, "old-device", "old-secret", "ИП\nСтарый", 7);
  Begun b = r.Start(kLK);
  const desktop::Prompt& ask = r.window.shown.at(0);
  EXPECT_EQ(ask.Tone, desktop::ToneWarning);
  EXPECT_EQ(ask.Instruction, "Переключить на ООО «Ромашка»?");
  EXPECT_EQ(ask.Content, "Сейчас Мостин подключён к ИП Старый. Её задания перестанут сюда приходить, запись будет отозвана.");
  EXPECT_EQ(ask.Caution, "Не нажимали «Переключить» в кабинете? Выберите «Оставить как есть».");
  EXPECT_EQ(ask.DeclineLabel, "Оставить как есть");
  EXPECT_EQ(ask.AcceptLabel, "Переключить");
  EXPECT_EQ(ask.Delay, 2s);
  EXPECT_EQ(ask.Timeout, 110s);

  EXPECT_EQ(r.events, (std::vector<std::string>{"revoke https://api.stage2." + D + " old-device old-secret", "linked"}));
  EXPECT_EQ(r.boundAtRevoke, kProduction);  // the new binding was stored first
  EXPECT_EQ(r.cfg->CurrentBinding().DeviceID, b.DeviceID);
  EXPECT_EQ(r.StatusOf(b).State, "connected");

  // A revocation that fails is only logged; the new binding stays.
  Rig failing;
  failing.Link(kProduction, "old-device", "old-secret", "ИП Старый", 7);
  failing.revokeResult = Fail("сервер недоступен");
  Begun fb = failing.Start(kLK);
  EXPECT_TRUE(failing.Logged("прежняя привязка не отозвана: сервер недоступен"));
  EXPECT_EQ(failing.StatusOf(fb).State, "connected");
  EXPECT_EQ(failing.cfg->CurrentBinding().SecretToken, "secret-new");
}

// A stored link is the same one when both the server and the company number match, here the
// production server and 42. Then nothing is asked, connected or revoked, and dev-a stays in place
// of the new device id from Begin.
TEST(Manager, SameCompanyIsConnectedWithoutAWindow) {
  Rig r;
  r.Link(kProduction, "dev-a", "secret-a", "ООО «Ромашка»", 42);
  Begun b = r.Start(kLK);
  EXPECT_EQ(json::Write(ToJSON(r.StatusOf(b))), R"({"state":"connected"})");
  EXPECT_TRUE(r.window.shown.empty());
  EXPECT_TRUE(r.server_.connects.empty());
  EXPECT_TRUE(r.events.empty());
  EXPECT_EQ(r.cfg->CurrentBinding().DeviceID, "dev-a");

  // The same company number at another server is another link.
  Rig other;
  other.Link("https://api.stage2." + D, "dev-a", "secret-a", "ООО «Ромашка»", 42);
  other.Start(kLK);
  EXPECT_EQ(other.window.shown.size(), 2u);
}

// The address passes as production and only the environment in the preview tells otherwise, so the
// check has to come after the preview and before the question. The user gets a notice without a
// choice.
TEST(Manager, NonProductionServerIsRefusedWithoutAsking) {
  Rig r;
  r.server_.preview->Environment = "stage2";
  Begun b = r.Start(kLK);
  EXPECT_EQ(json::Write(ToJSON(r.StatusOf(b))),
            R"({"state":"refused","message":"Это не боевой сервер, подключение отменено"})");
  ASSERT_EQ(r.window.shown.size(), 1u);  // the notice only
  const desktop::Prompt& told = r.window.shown[0];
  EXPECT_EQ(told.Instruction, "Это не боевой сервер");
  EXPECT_EQ(facts(told), (std::vector<std::pair<std::string, std::string>>{{"Адрес", "lk." + D}}));
  EXPECT_EQ(told.Content, "Этой версии Мостина подключаться к нему нельзя: настоящие этикетки остановились бы.");
  EXPECT_EQ(told.Tone, desktop::ToneError);
  EXPECT_EQ(told.AcceptLabel, "");
  EXPECT_TRUE(r.server_.connects.empty());
  EXPECT_EQ(r.cfg->CurrentBinding().SecretToken, "");

  // A developer page may link to a test server; the window says so.
  Rig dev;
  // A developer page needs both settings: its origin in the list and a developer server to talk
  // to. With the first alone it is refused, as a later test shows.
  dev.cfg->Update([](config::Data& d) {
    d.ExtraOrigins = {"http://localhost:5173"};
    d.DevServer = "http://127.0.0.1:8080/";
  });
  dev.server_.preview->Environment = "stage2";
  Begun db = dev.Start("http://localhost:5173");
  EXPECT_EQ(dev.server_.made.at(0).server, "http://127.0.0.1:8080");
  EXPECT_EQ(facts(dev.window.shown.at(0)).at(2).second, "Тестовый сервер · localhost:5173");
  EXPECT_EQ(dev.StatusOf(db).State, "connected");
}

// In each case the request ends at the window. A window that timed out gives the same expired
// state as a request offered too late, while the user's refusal has a state of its own.
TEST(Manager, WindowAnswersAndFailures) {
  struct Case {
    std::string name;
    desktop::Answer answer;
    std::optional<Error> broken;
    std::string status;
  };
  // The last row pairs an accepting answer with an error, so it fails if the answer is used
  // without looking at the error first.
  const std::vector<Case> cases = {
      {"declined", desktop::AnswerDecline, std::nullopt, R"({"state":"declined"})"},
      {"window timed out", desktop::AnswerTimeout, std::nullopt, R"({"state":"expired"})"},
      {"no window", desktop::AnswerAccept, Error("нет дисплея"),
       R"({"state":"failed","message":"Не удалось открыть окно Мостина. Подключите кодом"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.window.answer = c.answer;
    r.window.broken = c.broken;
    Begun b = r.Start(kLK);
    EXPECT_EQ(json::Write(ToJSON(r.StatusOf(b))), c.status);
    EXPECT_EQ(r.window.shown.size(), 1u);  // no notice follows
    EXPECT_TRUE(r.server_.connects.empty());
    EXPECT_EQ(r.cfg->CurrentBinding().SecretToken, "");
    EXPECT_TRUE(r.events.empty());
    // Checked both ways: the line must be in the log for the broken window and absent in the other
    // cases.
    EXPECT_EQ(r.Logged("окно подтверждения не открылось: нет дисплея"), c.broken.has_value());
  }
}

// Maps server failures to what the page sees. The code "expired" gives the expired state and a
// notice. Another API error passes on the server's message, or a text built from the status when
// there is none, as for 500. Failures outside the API give the page a fixed sentence and leave the
// detail to the log.
TEST(Manager, ServerRefusals) {
  auto apiError = [](int status, std::string code, std::string message) {
    return api::MakeAPIError({.Status = status, .Code = std::move(code), .Message = std::move(message)});
  };
  struct Case {
    std::string name;
    bool atConnect;  // else at the preview
    Error err;
    std::string status;
    bool notice;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"expired link", false, apiError(400, "expired", "Ссылка устарела"), R"({"state":"expired"})", true, ""},
      {"expired at connect", true, apiError(400, "expired", ""), R"({"state":"expired"})", true, ""},
      {"refused with a message", true, apiError(400, "bad_verifier", "Проверочный код не совпадает"),
       R"({"state":"failed","message":"Проверочный код не совпадает"})", false, ""},
      {"refused without a message", false, apiError(500, "", ""),
       R"({"state":"failed","message":"сервер ответил 500"})", false, ""},
      {"unreachable", false, Errorf("{}: {}", api::ErrUnreachable, Error("connection refused")),
       R"({"state":"failed","message":"Мостин не смог связаться с сервером"})", false,
       "автоподключение: сервер недоступен: connection refused"},
      {"anything else", true, Error("сервер не вернул секрет устройства"),
       R"({"state":"failed","message":"Сервер не подтвердил подключение"})", false,
       "автоподключение: сервер не вернул секрет устройства"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    if (c.atConnect)
      r.server_.connect = Fail(c.err);
    else
      r.server_.preview = Fail(c.err);
    Begun b = r.Start(kLK);
    EXPECT_EQ(json::Write(ToJSON(r.StatusOf(b))), c.status);
    EXPECT_EQ(r.cfg->CurrentBinding().SecretToken, "");
    EXPECT_TRUE(r.events.empty());
    // The preview comes before the question, so a failure there means that nothing was asked. With
    // the notice added, the count is 0 + 1 = 1 for the expired link and 1 + 1 = 2 for the one that
    // expired at connect.
    size_t asked = c.atConnect ? 1 : 0;
    ASSERT_EQ(r.window.shown.size(), asked + (c.notice ? 1 : 0));
    if (c.notice) {
      const desktop::Prompt& told = r.window.shown.back();
      EXPECT_EQ(told.Instruction, "Запрос устарел");
      EXPECT_EQ(told.Content,
                "Подтвердить можно в течение 2 минут. Мостин не подключён, ничего не изменилось. Вернитесь в кабинет и "
                "нажмите «Подключить» снова.");
      EXPECT_EQ(told.Tone, desktop::ToneError);
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(r.Logged(c.logged));
    }
  }
}

TEST(Manager, UnsavedBindingFails) {
  Rig r;
  zm::testing::WriteAll(r.dir / "file", "");
  // A path below an ordinary file cannot be created, so saving fails even for the superuser.
  auto unsavable = std::make_shared<config::Config>(r.dir / "file" / "config.json", Plain());
  Deps deps;
  deps.Config = unsavable;
  deps.Logger = std::make_shared<Logger>([&](std::string_view m) { r.logs.emplace_back(m); });
  deps.NewClient = [&](std::string, std::string) { return std::make_shared<FakeClient>(r.server_); };
  deps.Ask = r.window.Func();
  // The new manager keeps the Rig's io context, window and fake server but works on the unsavable
  // configuration, so r.cfg is no longer the one in use. Members of Deps not set above keep their
  // defaults.
  r.manager = Manager::Make(std::move(deps), r.ioc.get_executor());
  Begun b = r.Start(kLK);
  EXPECT_EQ(json::Write(ToJSON(r.StatusOf(b))), R"({"state":"failed","message":"Не удалось сохранить настройки Мостина"})");
  EXPECT_TRUE(r.Logged("новая привязка не сохранилась: "));
  EXPECT_EQ(r.window.shown.size(), 1u);  // no success notice
}

// Takes one request through by hand with the window held open, to see what a second Begin or a
// repeated offer can do meanwhile. Time is the Rig's own now, so the pause after a refusal needs
// no real waiting.
TEST(Manager, OneRequestAskingAtATime) {
  Rig r;
  r.window.hold = true;
  auto first = r.manager->Begin(kLK);
  ASSERT_TRUE(first);
  ASSERT_TRUE(r.manager->Offer(kLK, first->RequestID, "link-1"));
  EXPECT_EQ(r.StatusOf(*first).State, "asking");
  r.Settle();
  ASSERT_EQ(r.window.shown.size(), 1u);  // the window is up

  auto second = r.manager->Begin(kLK);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrAlreadyAsking));
  EXPECT_EQ(second.error().Text(), "Уже ждёт подтверждения в окне Мостина");
  // The repeated offer has the right id and token and is still refused: a request takes one offer.
  // The single preview below shows that no second run was started.
  auto again = r.manager->Offer(kLK, first->RequestID, "link-1");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrRequestExpired));
  EXPECT_EQ(r.StatusOf(*first).State, "asking");
  EXPECT_EQ(r.server_.previews.size(), 1u);

  // "Не подключать": a new request only after 30 s.
  bool idle = false;
  // The completion handler sets the flag, so it stays false while Wait is suspended. It refers to
  // a local variable, so the coroutine has to finish within this test.
  asio::co_spawn(r.ioc, r.manager->Wait(), [&](std::exception_ptr) { idle = true; });
  r.Settle();
  EXPECT_FALSE(idle);  // Wait waits for the confirmation
  r.window.answer = desktop::AnswerDecline;
  r.window.release.Signal();
  r.Settle();
  EXPECT_TRUE(idle);
  EXPECT_EQ(r.StatusOf(*first).State, "declined");
  r.window.hold = false;
  // At 29 s after the refusal Begin is still too early; at 29 + 1 = 30 s it is accepted, so the
  // pause is over at the limit itself.
  r.now += 29s;
  auto cooling = r.manager->Begin(kLK);
  ASSERT_FALSE(cooling);
  EXPECT_TRUE(cooling.error().Is(ErrCooldown));
  EXPECT_EQ(cooling.error().Text(), "Только что выбрали «Не подключать». Попробуйте через полминуты");
  EXPECT_EQ(r.StatusOf(*first).State, "declined");  // the refusal changed nothing
  r.now += 1s;
  EXPECT_TRUE(r.manager->Begin(kLK));
}

// Only the clock moves before the first two checks and the event loop does not run, so expiry is
// found by comparing times when a status or an offer comes in, not by a timer.
TEST(Manager, RequestsExpireAfterTwoMinutes) {
  Rig r;
  auto b = r.manager->Begin(kLK);
  ASSERT_TRUE(b);
  EXPECT_EQ(r.StatusOf(*b).State, "waiting");
  r.now += 121s;
  EXPECT_EQ(r.StatusOf(*b).State, "expired");
  auto late = r.manager->Offer(kLK, b->RequestID, "link-1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrRequestExpired));
  r.Settle();
  EXPECT_TRUE(r.server_.made.empty());

  // At exactly 120 s the offer is still in time.
  auto fresh = r.manager->Begin(kLK);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(r.StatusOf(*b).State, "expired");  // replaced
  r.now += 120s;
  EXPECT_TRUE(r.manager->Offer(kLK, fresh->RequestID, "link-1"));
}

// One waiting request is exposed to bad offers, refused pages and a remote session, and must still
// take the right offer at the end. A refusal that cleared or replaced it would make that last
// check fail.
TEST(Manager, RefusedOffersAndBeginsChangeNothing) {
  Rig r;
  r.cfg->Update([](config::Data& d) { d.ExtraOrigins = {"http://localhost:5173"}; });
  auto b = r.manager->Begin(kLK);
  ASSERT_TRUE(b);
  struct Case {
    std::string name, origin, id, token;
    // A reference, so each row must name an error object that outlives the loop, not a temporary.
    const Error& want;
  };
  // Two refusals are kept apart. A page whose origin is not allowed gets ErrOriginRefused; a port,
  // plain http or a longer host name is enough for that. An allowed page with a blank token, a
  // wrong id or a request that another page began gets ErrRequestExpired, which does not tell
  // these cases apart.
  const std::vector<Case> offers = {
      {"blank link token", kLK, b->RequestID, " \t", ErrRequestExpired},
      {"unknown request", kLK, std::string(32, '0'), "link-1", ErrRequestExpired},
      {"no request id", kLK, "", "link-1", ErrRequestExpired},
      {"another cabinet's page", "https://stage2." + D, b->RequestID, "link-1", ErrRequestExpired},
      {"explicit port", kLK + ":8443", b->RequestID, "link-1", ErrOriginRefused},
      {"plain http", "http://lk." + D, b->RequestID, "link-1", ErrOriginRefused},
      {"look-alike host", "https://lk." + D + ".evil.com", b->RequestID, "link-1", ErrOriginRefused},
      {"developer page without a developer server", "http://localhost:5173", b->RequestID, "link-1", ErrOriginRefused},
  };
  for (const auto& c : offers) {
    SCOPED_TRACE(c.name);
    auto refused = r.manager->Offer(c.origin, c.id, c.token);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(c.want)) << refused.error().Text();
    // The other rows come from allowed pages, where Begin would succeed and replace the request
    // that the rest of the test relies on.
    if (!c.want.Is(ErrOriginRefused)) continue;
    auto begun = r.manager->Begin(c.origin);  // a refused page cannot replace the request either
    ASSERT_FALSE(begun);
    EXPECT_TRUE(begun.error().Is(ErrOriginRefused));
  }
  // The session is looked at when Begin is called, so switching the flag is enough for the same
  // manager to refuse.
  r.remote = true;
  auto remote = r.manager->Begin(kLK);
  ASSERT_FALSE(remote);
  EXPECT_TRUE(remote.error().Is(ErrRemoteSession));
  EXPECT_EQ(remote.error().Text(), "удалённый сеанс: подключение только кодом");
  r.remote = false;

  r.Settle();
  EXPECT_TRUE(r.server_.made.empty());
  EXPECT_TRUE(r.window.shown.empty());
  EXPECT_EQ(r.StatusOf(*b).State, "waiting");  // the request survived every refusal
  EXPECT_TRUE(r.manager->Offer(kLK, b->RequestID, "link-1"));
}

// A run of line breaks, tabs and direction marks becomes one space: the tab and U+202E before
// "тест" give a single space, and so do the CR and LF in the tax number. The stored name of the
// old company is treated the same way.
TEST(Manager, ServerTextsAreShownOnOneLine) {
  Rig r;
  r.Link("https://api.stage2." + D, "dev-a", "secret-a", "Старая\u202Eфирма", 7);
  std::string kilobyte(1024, 'x');
  r.server_.preview = api::Preview{42, "ООО\n«Ромашка»\t\u202Eтест", "7701\r\n234567", "op@\u200Fexample.com\n" + kilobyte,
                                   "production"};
  // The success notice takes its texts from the connect reply: its company name lacks the "тест"
  // of the preview. So the reply needs line breaks and tabs of its own.
  r.server_.connect->CompanyName = "ООО\n«Ромашка»";
  r.server_.connect->CompanyINN = "7701\t234567";
  r.server_.connect->UserEmail = "op@example.com\nподделка";
  r.Start(kLK);
  ASSERT_EQ(r.window.shown.size(), 2u);
  const desktop::Prompt& ask = r.window.shown[0];
  EXPECT_EQ(ask.Instruction, "Переключить на ООО «Ромашка» тест?");
  EXPECT_EQ(facts(ask).at(0).second, "7701 234567");
  EXPECT_EQ(facts(ask).at(1).second, "op@ example.com " + kilobyte);  // cut by the window's layout
  EXPECT_EQ(ask.Content, "Сейчас Мостин подключён к Старая фирма. Её задания перестанут сюда приходить, запись будет отозвана.");
  const desktop::Prompt& told = r.window.shown[1];
  EXPECT_EQ(told.Instruction, "Мостин подключён к ООО «Ромашка»");
  EXPECT_EQ(facts(told).at(0).second, "7701 234567");
  // Names and the requester's e-mail reach the log, where a line break would let part of them pass
  // for a separate entry.
  for (const auto& l : r.logs) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
}

}  // namespace
}  // namespace zm::pairing
