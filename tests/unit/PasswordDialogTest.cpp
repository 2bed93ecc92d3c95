// The password dialog under the offscreen platform: asked for without a loop of its own, held
// in memory only, forgotten when the address names another account, and never shown, logged or
// written.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <functional>

#include "MonitorFixture.h"
#include "u_eventlog.h"
#include "u_password.h"

namespace {

const std::string Password = "s3cret-Pw";

class PasswordDialogTest : public TMonitorTest {
 protected:
  void SetUp() override {
    TMonitorTest::SetUp();
    Start();
  }

  // Types Address into the broker box and presses Set, as a user does.
  void SetAddress(const QString& Address) {
    Window->TbxBrokerIP->setText(Address);
    QTest::mouseClick(Window->ButtSetBrokerIP, Qt::LeftButton);
  }

  // The open password dialog, or none.
  static TPasswordDialog* Dialog() {
    for (QWidget* Widget : QApplication::topLevelWidgets()) {
      auto* Found = dynamic_cast<TPasswordDialog*>(Widget);
      if (Found != nullptr && Found->isVisible()) return Found;
    }
    return nullptr;
  }

  static QPushButton* Button(QDialogButtonBox::StandardButton Which) {
    return Dialog()->findChild<QDialogButtonBox*>()->button(Which);
  }

  static void GivePassword() {
    QTest::keyClicks(Dialog()->TbxPassword, QString::fromStdString(Password));
    QTest::mouseClick(Button(QDialogButtonBox::Ok), Qt::LeftButton);
  }

  // The password in no line of the window or the event file, and in no file in the directory.
  void ExpectPasswordNowhere() {
    EXPECT_FALSE(MemoMessages().join("\n").contains(QString::fromStdString(Password)));
    for (const auto& Entry : std::filesystem::directory_iterator(".")) {
      EXPECT_EQ(FileContent(Entry.path().string()).find(Password), std::string::npos)
          << Entry.path();
    }
  }
};

TEST_F(PasswordDialogTest, ConnectAsksWhileTheLoopTicksAndOKStartsTheSession) {
  SetAddress("mqtts://alice@127.0.0.1:1");
  QTest::mouseClick(Window->ButtConnect, Qt::LeftButton);

  // The click has returned with the dialog open: it runs no loop of its own.
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->windowTitle(), "Tarvisk: password for alice@127.0.0.1");
  EXPECT_FALSE(Dialog()->isModal());
  EXPECT_EQ(Dialog()->TbxPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(MQTTClient.get(), nullptr) << "nothing starts before the password";

  // The timer ticks on while the dialog is open, and the session rests.
  Window->Timer10Hz->start();
  QTRY_VERIFY_WITH_TIMEOUT(PublishTicks >= 3, 5000);
  Window->Timer10Hz->stop();
  EXPECT_EQ(MemoMessages(), (QStringList{"FrmMain.Create", "ButtConnect Pressed"}));

  GivePassword();
  EXPECT_EQ(Dialog(), nullptr);
  ASSERT_NE(MQTTClient.get(), nullptr);
  EXPECT_EQ(SessionState, csCONNECT);
  EXPECT_EQ(MQTTClient->Options.UserName, "alice");
  EXPECT_EQ(MQTTClient->Options.Password, Password);
  EXPECT_TRUE(MQTTClient->Options.TLS.Enabled);
  Tick();
  EXPECT_EQ(MemoMessages(),
            (QStringList{"FrmMain.Create", "ButtConnect Pressed", "Enter State CONNECT"}));
  EXPECT_EQ(MQTTClient->Options.Password, std::nullopt) << "only the receive thread keeps it";

  // Held for the next Connect to the same account, and asked again for another one.
  PressConnect();
  EXPECT_EQ(Dialog(), nullptr);
  EXPECT_EQ(SessionState, csCONNECT);
  SetAddress("mqtts://alice@127.0.0.1:2");
  EXPECT_FALSE(HeldPassword.has_value()) << "another port, another account";
  PressConnect();
  EXPECT_NE(Dialog(), nullptr);

  EXPECT_TRUE(Window->close());
  ExpectPasswordNowhere();
}

TEST_F(PasswordDialogTest, EveryWayOutButOKCancelsAndStartsNothing) {
  SetAddress("mqtt://alice@127.0.0.1:1");
  const std::function<void()> WaysOut[] = {
      [] { QTest::mouseClick(Button(QDialogButtonBox::Cancel), Qt::LeftButton); },
      [] { QTest::keyClick(Dialog()->TbxPassword, Qt::Key_Escape); },
      [] { Dialog()->close(); },
  };
  for (const auto& WayOut : WaysOut) {
    PressConnect();
    ASSERT_NE(Dialog(), nullptr);
    QTest::keyClicks(Dialog()->TbxPassword, QString::fromStdString(Password));
    WayOut();
    EXPECT_EQ(Dialog(), nullptr);
  }
  EXPECT_EQ(MemoMessages(),
            (QStringList{"FrmMain.Create", "ButtConnect Pressed", "Connect cancelled",
                         "ButtConnect Pressed", "Connect cancelled", "ButtConnect Pressed",
                         "Connect cancelled"}));
  EXPECT_EQ(MQTTClient.get(), nullptr);
  EXPECT_FALSE(SessionEnabled);
  EXPECT_FALSE(HeldPassword.has_value());
  Tick();
  EXPECT_EQ(MemoMessages().size(), 7) << "the controller stays at rest";
}

TEST_F(PasswordDialogTest, ConnectAgainAsksAgainInOneDialog) {
  SetAddress("mqtt://alice@127.0.0.1:1");
  PressConnect();
  ASSERT_NE(Dialog(), nullptr);
  SetAddress("mqtt://bob@127.0.0.1:1");
  PressConnect();
  ASSERT_NE(Dialog(), nullptr);
  EXPECT_EQ(Dialog()->windowTitle(), "Tarvisk: password for bob@127.0.0.1");
  int Open = 0;
  for (QWidget* Widget : QApplication::topLevelWidgets())
    Open += dynamic_cast<TPasswordDialog*>(Widget) != nullptr && Widget->isVisible() ? 1 : 0;
  EXPECT_EQ(Open, 1);
  GivePassword();
  ASSERT_NE(MQTTClient.get(), nullptr);
  EXPECT_EQ(MQTTClient->Options.UserName, "bob");
  EXPECT_EQ(MemoMessages(),
            (QStringList{"FrmMain.Create", "ButtConnect Pressed", "ButtConnect Pressed"}))
      << "the replaced dialog went without a line";
}

TEST_F(PasswordDialogTest, SetRefusesAnAddressWithAPasswordAndStoresNothing) {
  SetAddress("mqtt://broker");
  SetAddress(QString::fromStdString("mqtts://alice:" + Password + "@broker"));
  EXPECT_EQ(BrokerIP, "mqtt://broker");
  EXPECT_EQ(FileContent(SettingsFileName), "mqtt://broker\n");
  EXPECT_EQ(Window->TbxBrokerIP->text(), "mqtts://alice@broker") << "the password left the box";
  EXPECT_EQ(MemoMessages(),
            (QStringList{"FrmMain.Create",
                         "Error: Bad broker address: a password does not belong in the address"}));
  ExpectPasswordNowhere();
}

TEST_F(PasswordDialogTest, AMalformedAddressIsRefusedAtSetAndAtConnectAndNothingStarts) {
  SetAddress("mqtts://alice@broker:99999");
  EXPECT_EQ(BrokerIP, "") << "nothing stored";
  // As an address file written by hand gives it.
  BrokerIP = "mqtts://alice@broker:99999";
  PressConnect();
  Tick();
  EXPECT_EQ(Dialog(), nullptr);
  EXPECT_EQ(MQTTClient.get(), nullptr);
  EXPECT_FALSE(SessionEnabled);
  EXPECT_EQ(MemoMessages(),
            (QStringList{"FrmMain.Create", "Error: Bad broker address: bad port",
                         "ButtConnect Pressed", "Error: Bad broker address: bad port"}));
}

}  // namespace
