#include <gtest/gtest.h>

#include "platform/spooler.hpp"
#include "printer/classify.hpp"
#include "printer/spooler_enumerator.hpp"

namespace zm::printer {
namespace {

struct ClassifyCase {
  std::string name, driver, kind, portModel;
  bool isLabel;
  std::string language;
  int dpi;
  bool oneLanguage;
};

TEST(Classify, NamesAndDrivers) {
  const ClassifyCase cases[] = {
      // The 203 pattern needs a boundary after gk420; "d" follows.
      {"  ZDesigner GK420d  ", "ZDesigner GK420d", "spooler", "", true, "zpl", 0, false},
      {"Zebra GK420", "", "spooler", "", true, "zpl", 203, false},
      // The first model match is G530.
      {"Godex G530", "Godex G500 Series", "spooler", "", true, "ezpl", 300, false},
      {"Godex EZ6250i", "", "spooler", "", true, "ezpl", 203, false},
      {"GODEX ZX1600i", "", "spooler", "", true, "ezpl", 600, false},
      {"Godex HD830i", "", "spooler", "", true, "ezpl", 300, false},
      // 300 is tried before 203, which would also match at ZD420.
      {"Zebra", "ZDesigner ZD420-300dpi ZPL", "spooler", "", true, "zpl", 300, false},
      {"TSC TE300", "TSC TE300", "spooler", "", true, "", 300, false},
      {"Xprinter XP-365B", "", "spooler", "", true, "", 0, false},
      {"TSC TTP-244 Pro", "", "spooler", "", true, "", 203, false},
      {"MERTECH-Label", "Local Raw Printer", "spooler", " MERTECH TLP100T ", true, "tspl", 0, true},
      {"MERTECH-Label", "Local Raw Printer", "spooler", "mertech tlp100T", true, "tspl", 0, true},
      {"MERTECH-Label", "Local Raw Printer", "spooler", "MERTECH TLP100", true, "zpl", 0, true},
      {"MERTECH-Label", "Local Raw Printer", "spooler", "", true, "zpl", 0, true},
      // Underscore is a word character: no boundary after MERTECH.
      {"MERTECH_Label", "", "spooler", "MERTECH T", false, "", 0, false},
      {"Склад", "", "tcp", "", false, "", 0, true},
      {"Zebra на складе", "", "tcp", "", true, "zpl", 0, false},
      {"HP LaserJet 400", "HP LaserJet Pro", "spooler", "", false, "", 0, false},
      // A Cyrillic word needs an ASCII word character beside it for \b.
      {"Принтер АТОЛ", "", "spooler", "", false, "", 0, false},
  };
  for (const auto& c : cases) {
    Info in{.Name = c.name, .Driver = c.driver, .Kind = c.kind, .PortModel = c.portModel};
    Info out = Classify(in);
    SCOPED_TRACE(c.name + " / " + c.driver + " / " + c.portModel);
    EXPECT_EQ(out.IsLabel, c.isLabel);
    EXPECT_EQ(out.GuessedLanguage, c.language);
    EXPECT_EQ(out.GuessedDPI, c.dpi);
    EXPECT_EQ(out.OneLanguage, c.oneLanguage);
  }
}

TEST(Classify, SetsLanguageButNeverClearsIt) {
  Info office{.Name = "HP LaserJet", .IsLabel = true, .GuessedDPI = 600, .GuessedLanguage = "tspl", .OneLanguage = true};
  Info out = Classify(office);
  EXPECT_FALSE(out.IsLabel);
  EXPECT_EQ(out.GuessedDPI, 0);
  EXPECT_EQ(out.GuessedLanguage, "tspl");
  EXPECT_TRUE(out.OneLanguage);
}

TEST(Describe, PerKind) {
  EXPECT_EQ(Describe({.Name = "Склад", .Port = "[fe80::1]:9100", .Kind = "tcp", .Host = "fe80::1", .TCP = 9100}),
            "Склад (fe80::1:9100)");
  EXPECT_EQ(Describe({.Name = "Label", .Port = "socket://10.0.0.5:9100", .Kind = "spooler"}),
            "Label (socket://10.0.0.5:9100)");
  EXPECT_EQ(Describe({.Name = "Label", .Kind = "spooler"}), "Label");
}

class FakeSpooler : public platform::Spooler {
 public:
  Result<std::vector<platform::SpoolerQueue>> Queues() override { return queues; }
  Result<std::map<std::string, std::string>> PortDescriptions() override {
    ++portLookups;
    if (!ports) return Fail("EnumPorts: отказано");
    return *ports;
  }
  Result<std::unique_ptr<platform::SpoolQueue>> Open(const std::string&) override { return Fail("не нужен"); }

  std::vector<platform::SpoolerQueue> queues;
  std::optional<std::map<std::string, std::string>> ports;
  int portLookups = 0;
};

TEST(SpoolerEnumerator, DescribesQueuesInSpoolerOrder) {
  auto spooler = std::make_shared<FakeSpooler>();
  spooler->queues = {{" Zebra GK420 ", "ZDesigner GK420d", "usb://Zebra/GK420d?serial=1"},
                     {"", "skipped", ""},
                     {"MERTECH-1", "Local Raw Printer", "usb://MERTECH/TLP100T"},
                     {"MERTECH-2", "Local Raw Printer", "socket://10.0.0.7:9100"},
                     {"Office", "HP LaserJet", "ipp://10.0.0.9/ipp/print"}};
  spooler->ports = {{{"usb://MERTECH/TLP100T", "MERTECH TLP100T"}, {"socket://10.0.0.7:9100", ""}}};
  auto list = SpoolerEnumerator(spooler).List();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 4u);
  const Info& zebra = (*list)[0];
  EXPECT_EQ(zebra.Key, "spooler:Zebra GK420");
  EXPECT_EQ(zebra.Name, " Zebra GK420 ");
  EXPECT_EQ(zebra.Driver, "ZDesigner GK420d");
  EXPECT_EQ(zebra.Port, "usb://Zebra/GK420d?serial=1");
  EXPECT_EQ(zebra.Kind, "spooler");
  EXPECT_EQ(zebra.PortModel, "");  // only MERTECH queues look their port up
  EXPECT_EQ((*list)[1].PortModel, "MERTECH TLP100T");
  EXPECT_EQ((*list)[1].GuessedLanguage, "tspl");
  EXPECT_EQ((*list)[2].GuessedLanguage, "zpl");
  EXPECT_EQ((*list)[3].Key, "spooler:Office");
  EXPECT_EQ(spooler->portLookups, 1);
}

TEST(SpoolerEnumerator, PortLookupFailureLeavesNoModel) {
  auto spooler = std::make_shared<FakeSpooler>();
  spooler->queues = {{"MERTECH-1", "", "usb://MERTECH/TLP100T"}};
  auto list = SpoolerEnumerator(spooler).List();
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].PortModel, "");
  EXPECT_EQ((*list)[0].GuessedLanguage, "zpl");
  EXPECT_TRUE((*list)[0].OneLanguage);
}

}  // namespace
}  // namespace zm::printer
