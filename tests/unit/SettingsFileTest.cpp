#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>

#include "MonitorFixture.h"
#include "u_brokeraddress.h"
#include "u_eventlog.h"

namespace {

const std::string NotFoundLine = "Main: Read Settings File: File not found: MQTTBrokerIP.txt";
const std::string FoundLine = "Main: Read Settings File: MQTTBrokerIP.txt";

struct TAddressCase {
  const char* Name;
  std::optional<std::string> Content;  // none: no file
  std::string Address;
  std::string Refusal = {};  // the reason logged after the address, for one the monitor cannot use
};

void PrintTo(const TAddressCase& Case, std::ostream* Out) {
  *Out << Case.Name;
}

const std::string Long300 = std::string(250, 'h') + std::string(50, 'x');
const std::string LongURL = "mqtts://broker?cafile=/" + std::string(250, 'c');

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
    {"URL with parameters", "mqtts://b?id=x&topic=a/%23\n", "mqtts://b?id=x&topic=a/%23"},
    // Cut, a URL could name another file: it is kept whole, refused, and written back as it was.
    {"long URL kept whole", LongURL + "\n", LongURL, URLTooLong},
    {"refused URL", "mqtt://b?colour=red\n", "mqtt://b?colour=red", "unknown parameter: colour"},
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
  auto Expected = Case.Content ? std::vector<std::string>{FoundLine, AddressLine}
                               : std::vector<std::string>{NotFoundLine};
  if (!Case.Refusal.empty()) Expected.push_back("Error: Bad broker address: " + Case.Refusal);
  Expected.push_back("FrmMain.Create");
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

// Each address the parser refuses is refused at Set: nothing is stored, and the address file
// stays byte for byte; Connect with such an address starts nothing.
TEST_F(SettingsFileUseTest, SetAndConnectRefuseEveryAddressTheParserRefuses) {
  const std::pair<std::string, std::string> Cases[] = {
      {"mqtt://b/home/#",
       "a path does not belong in the address (a topic filter is given as "
       "?topic=)"},
      {"mqtt://b?colour=red", "unknown parameter: colour"},
      {"mqtt://b?id=a&id=b", "id is given twice"},
      {"mqtt://b?id=", "id has no value"},
      {"mqtts://b?cafile=ca.pem", "cafile must be an absolute path"},
      {"mqtts://b?cafile=~/ca.pem", "cafile must be an absolute path"},
      {"mqtts://b?cert=/m.pem", "cert needs key"},
      {"mqtts://b?key=/m.key", "key needs cert"},
      {"mqtt://b?cafile=/ca.pem", "cafile, cert and key need mqtts://"},
      {"mqtt://b?cert=/m.pem&key=/m.key", "cafile, cert and key need mqtts://"},
      {"mqtt://b?protocol=4", "protocol must be 3.1, 3.1.1 or 5"},
      {"mqtt://b?topic=a/#/b", "not a topic filter: a/#/b"},
      {"mqtt://b?topic=a+", "not a topic filter: a+"},
      {"mqtt://b?topic=", "topic has no value"},
      {"mqtt://b?id=%0A", "control characters do not belong in the address"},
      {"mqtt://a@b@c", "an '@' in the user name is written %40"},
      {"mqtts://b?cafile=/" + std::string(MaxBrokerIPLength, 'c'), URLTooLong},
  };
  WriteFile("MQTTBrokerIP.txt", "mqtt://kept\r\nsecond line\n");
  Start();
  for (const auto& [Address, Reason] : Cases) {
    SCOPED_TRACE(Address);
    Window->TbxBrokerIP->setText(QString::fromStdString(Address));
    QTest::mouseClick(Window->ButtSetBrokerIP, Qt::LeftButton);
    EXPECT_EQ(MemoMessages().last().toStdString(), "Error: Bad broker address: " + Reason);
    EXPECT_EQ(BrokerIP, "mqtt://kept");
    EXPECT_EQ(FileContent("MQTTBrokerIP.txt"), "mqtt://kept\r\nsecond line\n");

    BrokerIP = Address;
    PressConnect();
    EXPECT_EQ(MemoMessages().last().toStdString(), "Error: Bad broker address: " + Reason);
    EXPECT_EQ(MQTTClient, nullptr) << "nothing started";
    BrokerIP = "mqtt://kept";
  }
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
