#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cctype>
#include <filesystem>
#include <optional>

#include "MonitorFixture.h"
#include "u_eventlog.h"

namespace {

const std::string NotFoundLine = "Main: Read Settings File: File not found: MQTTBrokerIP.txt";
const std::string FoundLine = "Main: Read Settings File: MQTTBrokerIP.txt";

struct TAddressCase {
  const char* Name;
  std::optional<std::string> Content;  // none: no file
  std::string Address;
};

void PrintTo(const TAddressCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

const std::string Long300 = std::string(250, 'h') + std::string(50, 'x');

const TAddressCase AddressCases[] = {
    {"missing", std::nullopt, ""},
    {"empty", "", ""},
    {"plain", "10.0.0.1\n", "10.0.0.1"},
    {"no line end", "10.0.0.1", "10.0.0.1"},
    {"CR LF", "broker.local\r\nsecond line\r\n", "broker.local"},
    {"spaces kept", "  broker.local  \n", "  broker.local  "},
    {"300 characters", Long300 + "\n", Long300.substr(0, 255)},
    {"empty first line", "\nignored\n", ""},
    // A password is neither logged, shown, used nor written back, even one a cut would split.
    {"password cut out", "mqtts://alice:s3cret@broker\n", "mqtts://alice@broker"},
    {"long password cut out", "mqtt://alice:" + std::string(300, 's') + "@broker\n",
     "mqtt://alice@broker"},
};

class SettingsFileTest : public TMonitorTest, public testing::WithParamInterface<TAddressCase> {};

TEST_P(SettingsFileTest, StartReadsTheFirstLineAndCloseWritesItBack) {
  const TAddressCase& Case = GetParam();
  if (Case.Content) WriteFile("MQTTBrokerIP.txt", *Case.Content);
  Start();

  EXPECT_EQ(BrokerIP, Case.Address);
  EXPECT_EQ(Window->TbxBrokerIP->text().toStdString(), Case.Content ? Case.Address : "Broker IP");
  // The address line is cut like every logged line.
  const std::string AddressLine = ("Main: MQTT BrokerIP= " + Case.Address).substr(0, 255);
  const auto Expected = Case.Content
                            ? std::vector<std::string>{FoundLine, AddressLine, "FrmMain.Create"}
                            : std::vector<std::string>{NotFoundLine, "FrmMain.Create"};
  EXPECT_EQ(EventFileMessages(), Expected);

  EXPECT_TRUE(Window->close());
  EXPECT_EQ(FileContent("MQTTBrokerIP.txt"), Case.Address + "\n")
      << "exactly the address and one line feed";
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsFileTest, testing::ValuesIn(AddressCases),
                         [](const testing::TestParamInfo<TAddressCase>& Info) {
                           std::string Name = Info.param.Name;
                           for (char& C : Name)
                             C = std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
                           return Name;
                         });

class SettingsFileUseTest : public TMonitorTest {};

TEST_F(SettingsFileUseTest, AnEmptyFileWrittenAtCloseIsFoundAtTheNextStart) {
  Start();
  Window->close();
  Window.reset();
  std::filesystem::remove(EventFileName);
  Start();
  EXPECT_EQ(EventFileMessages(),
            (std::vector<std::string>{FoundLine, "Main: MQTT BrokerIP= ", "FrmMain.Create"}));
}

TEST_F(SettingsFileUseTest, SetStoresTheBoxTextAndConnectUsesOnlyWhatWasSet) {
  Start();
  Window->TbxBrokerIP->setText("127.0.0.9");
  PressConnect();
  EXPECT_EQ(MQTTClient->BrokerHost, "") << "typed but not set";

  QTest::mouseClick(Window->ButtSetBrokerIP, Qt::LeftButton);
  EXPECT_EQ(BrokerIP, "127.0.0.9");
  EXPECT_EQ(FileContent("MQTTBrokerIP.txt"), "127.0.0.9\n");
  PressConnect();
  EXPECT_EQ(MQTTClient->BrokerHost, "127.0.0.9");
  EXPECT_EQ(MQTTClient->BrokerPort, 1883);
  EXPECT_EQ(MQTTClient->ClientId, "Tarvisk");

  Window->TbxBrokerIP->setText(QString::fromStdString(" " + Long300));
  QTest::mouseClick(Window->ButtSetBrokerIP, Qt::LeftButton);
  EXPECT_EQ(BrokerIP, " " + Long300.substr(0, 254));
  EXPECT_EQ(MemoMessages(),
            (QStringList{"FrmMain.Create", "ButtConnect Pressed", "ButtConnect Pressed"}))
      << "Set logs nothing";
}

TEST_F(SettingsFileUseTest, UnwritableFileRaisesAndKeepsTheAddress) {
  std::filesystem::create_directory("MQTTBrokerIP.txt");
  Start();
  EXPECT_EQ(EventFileMessages().front(), NotFoundLine) << "a directory is no address file";
  BrokerIP = "10.0.0.1";
  EXPECT_THROW(WriteSettingsFile(), EInOutError);
  EXPECT_EQ(BrokerIP, "10.0.0.1");
}

}  // namespace
