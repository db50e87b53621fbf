#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "lan/cert.hpp"
#include "lan/manager.hpp"
#include "support/coro.hpp"
#include "support/temp_dir.hpp"

namespace zm::lan {
namespace {

class FakeListener : public Listener {
 public:
  Result<int> Start(int port, const Certificate& cert) override {
    asked.push_back(port);
    if (fail) return Fail("занято");
    port_ = port;
    certPEM = cert.CertPEM;
    return port;
  }
  int Port() const override { return port_; }
  std::vector<int> asked;
  bool fail = false;
  std::string certPEM;

 private:
  int port_ = 0;
};

struct ManagerRig {
  testing::TempDir dir;
  std::shared_ptr<FakeListener> server = std::make_shared<FakeListener>();
  bool enabled = false, linked = false, reportFails = false;
  int port = 0;
  std::vector<std::string> addresses{"192.168.1.9", "10.0.0.5"};
  std::vector<LANReport> reports;
  std::function<void()> whileReporting;
  std::vector<std::string> logs;
  boost::asio::io_context ioc;
  std::unique_ptr<Manager> m;

  ManagerRig() {
    ManagerDeps d;
    d.Server = server;
    d.Dir = dir.Path();
    d.Enabled = [this] { return enabled; };
    d.SetEnabled = [this](bool on) -> Result<void> {
      enabled = on;
      return Ok();
    };
    d.Port = [this] { return port; };
    d.Connected = [this] { return linked; };
    d.Report = [this](ScopePtr, LANReport r) -> boost::asio::awaitable<Result<void>> {
      if (reportFails) co_return Fail("dial tcp: connection refused");
      reports.push_back(r);
      if (whileReporting) whileReporting();
      co_return Ok();
    };
    d.Addresses = [this]() -> Result<std::vector<std::string>> { return addresses; };
    d.Logger = std::make_shared<Logger>([this](std::string_view s) { logs.emplace_back(s); });
    m = std::make_unique<Manager>(std::move(d));
  }
  void sync() { testing::RunCoro(ioc, m->sync(Scope::Make())); }
};

#ifndef _WIN32
int mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}
#endif

TEST(Manager, FirstStartMakesCertificateAndReportsOnlyChanges) {
  ManagerRig rig;
  rig.sync();
  EXPECT_TRUE(rig.server->asked.empty()) << "nothing starts while switched off";
  ASSERT_TRUE(rig.m->SetEnabled(true));
  EXPECT_EQ(rig.server->asked, std::vector<int>{kDefaultPort});
#ifndef _WIN32  // Windows keeps who may read them in the folder's access list
  EXPECT_EQ(mode(rig.dir / kKeyFile), 0600);
  EXPECT_EQ(mode(rig.dir / kCertFile), 0644);
#endif

  rig.sync();
  EXPECT_TRUE(rig.reports.empty()) << "not linked: nothing is reported";
  auto st = rig.m->Status();
  EXPECT_FALSE(st.Linked);
  EXPECT_FALSE(st.Reported);
  EXPECT_EQ(st.Port, kDefaultPort);

  rig.linked = true;
  rig.sync();
  rig.sync();
  ASSERT_EQ(rig.reports.size(), 1u);
  EXPECT_EQ(rig.reports[0].Addresses, rig.addresses);
  EXPECT_EQ(rig.reports[0].Port, kDefaultPort);
  EXPECT_EQ(rig.reports[0].Fingerprint, *Fingerprint(rig.server->certPEM));
  EXPECT_TRUE(rig.reports[0].Enabled);
  EXPECT_TRUE(rig.m->Status().Reported);

  // Off: the server keeps running, the cabinet hears the switch once.
  ASSERT_TRUE(rig.m->SetEnabled(false));
  rig.sync();
  rig.sync();
  ASSERT_EQ(rig.reports.size(), 2u);
  EXPECT_FALSE(rig.reports[1].Enabled);
  EXPECT_EQ(rig.reports[1].Addresses, rig.addresses);
  EXPECT_EQ(rig.m->Status().Port, kDefaultPort);

  // A failed report is tried again on the next round.
  rig.addresses = {"192.168.1.10"};
  rig.reportFails = true;
  rig.sync();
  EXPECT_NE(rig.logs.back().find("адрес не сообщён серверу: dial tcp: connection refused"), std::string::npos);
  rig.reportFails = false;
  rig.sync();
  ASSERT_EQ(rig.reports.size(), 3u);
  EXPECT_EQ(rig.reports[2].Addresses, rig.addresses);

  // No private address: nothing to report.
  rig.addresses.clear();
  ASSERT_TRUE(rig.m->SetEnabled(true));
  rig.sync();
  EXPECT_EQ(rig.reports.size(), 3u);
}

// A new cabinet hears where the station is though nothing else changed; a
// report that was on its way when the binding changed counts for nobody.
TEST(Manager, EachBindingIsToldOnce) {
  ManagerRig rig;
  rig.linked = true;
  ASSERT_TRUE(rig.m->SetEnabled(true));
  rig.sync();
  ASSERT_EQ(rig.reports.size(), 1u);
  rig.m->BindingChanged();
  EXPECT_FALSE(rig.m->Status().Reported);
  rig.sync();
  rig.sync();
  EXPECT_EQ(rig.reports.size(), 2u);

  rig.whileReporting = [&] { rig.m->BindingChanged(); };
  rig.m->BindingChanged();
  rig.sync();
  rig.whileReporting = nullptr;
  rig.sync();
  rig.sync();
  EXPECT_EQ(rig.reports.size(), 4u);
  EXPECT_TRUE(rig.m->Status().Reported);
}

TEST(Manager, StartFailureIsKeptAndShown) {
  ManagerRig rig;
  rig.port = 50000;
  rig.server->fail = true;
  auto r = rig.m->SetEnabled(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(rig.enabled) << "the switch stays saved";
  EXPECT_EQ(rig.server->asked, std::vector<int>{50000});
  auto st = rig.m->Status();
  EXPECT_EQ(st.Error, "занято");
  EXPECT_EQ(st.Port, 0);
  EXPECT_EQ(json::Write(ToJSON(st)),
            R"({"enabled":true,"port":0,"addresses":["192.168.1.9","10.0.0.5"],"error":"занято","linked":false,"reported":false})");
  rig.server->fail = false;
  ASSERT_TRUE(rig.m->SetEnabled(true));
  EXPECT_EQ(rig.m->Status().Error, "");
}

TEST(Certificate, MadeOnceAsRequiredAndReplacedWhenDamaged) {
  testing::TempDir dir;
  auto first = LoadOrCreateCert(dir.Path());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Fingerprint.size(), 64u);
  auto again = LoadOrCreateCert(dir.Path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Fingerprint, first->Fingerprint) << "kept across restarts";
  EXPECT_NE(testing::ReadAll(dir / kKeyFile).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  BIO* b = BIO_new_mem_buf(first->Cert.CertPEM.data(), static_cast<int>(first->Cert.CertPEM.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  ASSERT_NE(c, nullptr);
  char name[256];
  X509_NAME_oneline(X509_get_subject_name(c), name, sizeof name);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
  EXPECT_EQ(X509_get_ext_by_NID(c, NID_subject_alt_name, -1), -1) << "no host names";
  EXPECT_EQ(X509_get_ext_by_NID(c, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER));
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  EXPECT_GE(days, 3652);
  EXPECT_LE(days, 3654);
  EVP_PKEY* key = X509_get0_pubkey(c);
  char group[64] = {};
  size_t len = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &len);
  EXPECT_STREQ(group, "prime256v1");
  X509_free(c);

  // A truncated key: both files go, and a new certificate comes.
  std::string keyPEM = testing::ReadAll(dir / kKeyFile);
  testing::WriteAll(dir / kKeyFile, keyPEM.substr(0, keyPEM.size() / 2));
  auto replaced = LoadOrCreateCert(dir.Path());
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_NE(replaced->Fingerprint, first->Fingerprint);
  EXPECT_EQ(*Fingerprint(testing::ReadAll(dir / kCertFile)), replaced->Fingerprint);
}

}  // namespace
}  // namespace zm::lan
