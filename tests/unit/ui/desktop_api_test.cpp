// The page's desktop switches over HTTP, with the desktop kept in memory.
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/trusted_sites.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "ui/server.hpp"

namespace zm::ui {
namespace {

using namespace std::chrono_literals;

// Autostart kept in a flag. A non-empty fail makes Enable return that text before the flag
// changes; Disable ignores it and succeeds.
struct FakeAutostart : platform::Autostart {
  Result<void> Enable() override {
    if (!fail.empty()) return Fail(fail);
    on = true;
    return Ok();
  }
  Result<void> Disable() override {
    on = false;
    return Ok();
  }
  bool Enabled() override { return on; }
  Result<bool> Refresh() override { return false; }
  bool on = false;
  std::string fail;
};

// Works like the autostart fake: fail stops Create before exists is set, and Remove is not
// affected by it.
struct FakeShortcut : platform::Shortcut {
  bool Supported() override { return true; }
  bool Exists() override { return exists; }
  Result<void> Create() override {
    if (!fail.empty()) return Fail(fail);
    exists = true;
    return Ok();
  }
  Result<void> Remove() override {
    exists = false;
    return Ok();
  }
  Result<bool> Refresh() override { return false; }
  bool exists = false;
  std::string fail;
};

// SaveSites replaces the whole list, so the caller has to pass the entries it wants kept.
struct FakeSites : platform::TrustedSites {
  bool Supported() override { return supported; }
  bool Installed() override { return installed; }
  Result<std::vector<std::string>> Sites() override { return list; }
  Result<void> SaveSites(const std::vector<std::string>& l) override {
    list = l;
    return Ok();
  }
  bool supported = true, installed = true;
  std::vector<std::string> list;
};

// Runs a real server on a free local port and talks to it over HTTP, with the desktop fakes shared
// between the test and the server. The fakes have no locks, so a test sets or reads them between
// requests, once the previous reply has arrived.
class DesktopAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = config::Config::LoadFrom(dir / "config.json", {nullptr, "host"});
    ASSERT_TRUE(c);
    cfg = std::move(*c);
    // The token must exist before the first request, because call() sends it as the cookie.
    ASSERT_TRUE(cfg->RotateUIToken());
    port = testing::FreePort();
    cfg->Update([this](config::Data& d) { d.UIPort = port; });
    rt.Start();
  }
  void TearDown() override {
    // srv is still null if SetUp failed or the test ended before start().
    if (srv) {
      EXPECT_TRUE(srv->Stop(2s));
    }
  }
  // Kept apart from SetUp so that a test can change the fakes before the server sees them. With
  // false the Shortcut dependency stays null, which stands for a system without shortcuts.
  void start(bool withShortcut = true) {
    Deps deps;
    deps.Config = cfg;
    deps.Autostart = autostart;
    if (withShortcut) deps.Shortcut = shortcut;
    deps.TrustedSites = sites;
    srv = Server::New(deps, rt.Executor());
    ASSERT_TRUE(srv->Start());
  }
  // Sends the Host and token cookie the page would send. The token is read from the config at each
  // call, not remembered.
  testing::HttpReply call(std::string method, std::string target, std::string body = "") {
    return testing::Http(port, {std::move(method), std::move(target),
                                {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Cookie", "tmp_token=" + cfg->Snapshot().UIToken}},
                                std::move(body)});
  }
  // Asks the server anew each time, so it shows the state after the last change. The reply must be
  // JSON holding this key.
  json::Value status(const char* key) { return json::Parse(call("GET", "/api/status").body)->at(key); }
  // The exact body of a refusal, with its closing newline.
  std::string error(const std::string& text) { return json::Write(json::Object{{"error", text}, {"ok", false}}) + "\n"; }

  testing::TempDir dir;
  std::shared_ptr<config::Config> cfg;
  int port = 0;
  Runtime rt{2};
  std::shared_ptr<FakeAutostart> autostart = std::make_shared<FakeAutostart>();
  std::shared_ptr<FakeShortcut> shortcut = std::make_shared<FakeShortcut>();
  std::shared_ptr<FakeSites> sites = std::make_shared<FakeSites>();
  std::shared_ptr<Server> srv;
};

TEST_F(DesktopAPI, Autostart) {
  start();
  EXPECT_FALSE(status("autostart").as_bool());
  EXPECT_EQ(call("POST", "/api/autostart", "{\"enabled\":true}").body, "{\"ok\":true}\n");
  EXPECT_TRUE(status("autostart").as_bool());
  // The switch is applied to the system and also remembered in the config.
  EXPECT_TRUE(cfg->Snapshot().Autostart);
  // The number 1 is not taken for true: the field has to be a JSON boolean.
  EXPECT_EQ(call("POST", "/api/autostart", "{\"enabled\":1}").body, error("неверный запрос"));
  autostart->fail = "диск только для чтения";
  auto r = call("POST", "/api/autostart", "{\"enabled\":true}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error("диск только для чтения"));
  // Succeeds although fail is still set, because switching off goes through Disable.
  EXPECT_EQ(call("POST", "/api/autostart", "{}").body, "{\"ok\":true}\n");  // missing reads as false
  EXPECT_FALSE(autostart->on);
  EXPECT_FALSE(cfg->Snapshot().Autostart);
}

TEST_F(DesktopAPI, ShortcutOfferEndsOnceAnswered) {
  start();
  EXPECT_EQ(status("shortcut"), (json::Value(json::Object{{"supported", true}, {"exists", false}, {"offer", true}})));
  auto r = call("POST", "/api/shortcut", "{\"action\":\"open\"}");
  // An unknown action is answered with 500, not 400, and has its own text, unlike a body that
  // cannot be read.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, error("неизвестное действие"));
  shortcut->fail = "нет рабочего стола";
  EXPECT_EQ(call("POST", "/api/shortcut", "{\"action\":\"create\"}").body, error("нет рабочего стола"));
  // A failed attempt is not an answer, so the offer stays open.
  EXPECT_FALSE(cfg->Snapshot().ShortcutOffered);
  // "Не нужно": nothing on the desktop, and no more offers.
  EXPECT_EQ(call("POST", "/api/shortcut", "{\"action\":\"dismiss\"}").body, "{\"ok\":true}\n");
  EXPECT_FALSE(shortcut->exists);
  EXPECT_TRUE(cfg->Snapshot().ShortcutOffered);
  EXPECT_EQ(status("shortcut"), (json::Value(json::Object{{"supported", true}, {"exists", false}, {"offer", false}})));
  shortcut->fail.clear();
  // Dismissing ends the offer, not the feature: the shortcut can still be created on request.
  EXPECT_EQ(call("POST", "/api/shortcut", "{\"action\":\"create\"}").body, "{\"ok\":true}\n");
  EXPECT_TRUE(status("shortcut").at("exists").as_bool());
  // An array is valid JSON but not the object the route expects.
  EXPECT_EQ(call("POST", "/api/shortcut", "[]").body, error("неверный запрос"));
}

TEST_F(DesktopAPI, NoShortcutHere) {
  // Without a shortcut dependency nothing is offered, although ShortcutOffered is still false. A
  // dismissal fails too and must not be recorded as an answer.
  start(false);
  EXPECT_EQ(status("shortcut"), (json::Value(json::Object{{"supported", false}, {"exists", false}, {"offer", false}})));
  EXPECT_EQ(call("POST", "/api/shortcut", "{\"action\":\"dismiss\"}").status, 500);
  EXPECT_FALSE(cfg->Snapshot().ShortcutOffered);
}

TEST_F(DesktopAPI, CryptoPro) {
  // The plug-in is supported on this system but absent, so a request to trust conflicts with the
  // state of the computer and gets 409 before any site is saved.
  sites->installed = false;
  start();
  EXPECT_EQ(status("cryptoPro"), (json::Value(json::Object{{"supported", true},
                                                            {"installed", false},
                                                            {"trusted", false},
                                                            {"added", false},
                                                            {"declined", false}})));
  auto r = call("POST", "/api/cryptopro/trust");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, error("КриптоПро ЭЦП Browser plug-in на этом компьютере не установлен"));
  // Trusting changes the system, so a plain GET is turned away.
  EXPECT_EQ(call("GET", "/api/cryptopro/trust").status, 405);
}

TEST_F(DesktopAPI, CryptoProTrustAndUntrust) {
  start();
  // Called directly, not over HTTP. It puts two entries in the list, which untrust must then
  // remove together.
  srv->TrustCryptoProOnce();
  EXPECT_EQ(sites->list.size(), 2u);
  auto r = call("POST", "/api/cryptopro/untrust");
  EXPECT_EQ(r.status, 200);
  // Removing the sites also sets declined; trusting again below clears it, so the user's latest
  // choice is the one that counts.
  EXPECT_EQ(r.body, "{\"supported\":true,\"installed\":true,\"trusted\":false,\"added\":false,\"declined\":true}\n");
  EXPECT_TRUE(sites->list.empty());
  EXPECT_EQ(call("POST", "/api/cryptopro/trust").body,
            "{\"supported\":true,\"installed\":true,\"trusted\":true,\"added\":true,\"declined\":false}\n");
}

}  // namespace
}  // namespace zm::ui
