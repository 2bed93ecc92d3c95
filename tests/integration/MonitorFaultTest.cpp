// The monitor against a real mosquitto on a bad day: the broker killed under a session, and a
// burst of publications far faster than the monitor logs them (one per tick).
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "BrokerProcess.h"
#include "MainLoop.h"
#include "MonitorFixture.h"
#include "Mosquitto.h"
#include "ProcessMemory.h"

using namespace Tarvisk;

namespace {

using namespace std::chrono_literals;

using ProcessMemory::Sanitized;
using ProcessMemory::TrimmedResidentBytes;

class MonitorFault : public TMonitorTest {
 protected:
  // The monitor's session against a real mosquitto on 127.0.0.<Host>:1883 (the monitor's port),
  // or on the next loopback address where that port is free.
  void Open(int Host, const std::string& ExtraConfig = "") {
    BrokerIP = BrokerProcess::FirstLoopbackWithFreePort(1883, Host);
    Broker = std::make_unique<TMosquitto>(BrokerIP, 1883, ExtraConfig);
    Start();
    Window->Memo->clear();
  }

  // Ticks (serving the main thread between them) until Done, at most MaxTicks.
  bool TickUntil(const std::function<bool()>& Done, int MaxTicks) {
    for (int I = 0; I < MaxTicks; ++I) {
      if (Done()) return true;
      Tick();
      ServeUntil(Done, 20ms);
    }
    return Done();
  }

  bool ConnectUntilRunning() {
    PressConnect();
    return TickUntil([] { return SessionState == csRUNNING; }, 25);
  }

  static int Count(const QString& Line) { return static_cast<int>(MemoMessages().count(Line)); }

  std::unique_ptr<TMosquitto> Broker;
};

TEST_F(MonitorFault, AKilledBrokerFailsTheNextTestPublishAndConnectWorksWhenItIsBack) {
  Open(60);
  ASSERT_TRUE(ConnectUntilRunning());

  Broker->Kill();
  ASSERT_TRUE(ServeUntil([] { return !MQTTClient->ReaderRunning(); }, 10s))
      << "the receive thread did not end";
  EXPECT_FALSE(MQTTClient->Connected());
  EXPECT_EQ(SessionState, csRUNNING) << "nothing tells the session until it next sends";

  PublishTicks = 300;
  Tick();
  EXPECT_TRUE(MemoMessages().contains("Error: Publish Failed."))
      << MemoMessages().join("\n").toStdString();
  ASSERT_TRUE(TickUntil([] { return SessionState == csIDLE; }, 5));
  Tick();
  Tick();
  EXPECT_EQ(SessionState, csIDLE) << "it rests in idle";

  Broker->Start();
  ASSERT_TRUE(ConnectUntilRunning()) << MemoMessages().join("\n").toStdString();
  EXPECT_EQ(Count("Received CONNACK"), 2);
  EXPECT_EQ(Count("Enter RUNNING state"), 2);
  EXPECT_TRUE(MQTTClient->Connected());
}

TEST_F(MonitorFault, ABurstOfTenThousandNeitherDelaysDisconnectNorGrowsTheMonitor) {
  constexpr int Burst = 10000;
  // mosquitto would drop QoS 0 messages beyond its default queue limit.
  Open(61, "max_queued_messages 0\n");
  ASSERT_TRUE(ConnectUntilRunning());

  TMQTTClient Publisher(BrokerIP, 1883);
  Publisher.ClientId = "Burst";
  TMQTTClient Observer(BrokerIP, 1883);
  Observer.ClientId = "Observer";
  for (TMQTTClient* Client : {&Publisher, &Observer}) {
    Client->Connect();
    ASSERT_TRUE(ServeUntil([&] { return Client->NextAck() != nullptr; }));
    ASSERT_TRUE(Client->Connected());
  }
  const int32_t Id = Observer.Subscribe("burst");
  std::unique_ptr<TMQTTMessageAck> SubAck;
  ASSERT_TRUE(ServeUntil([&] { return (SubAck = Observer.NextAck()) != nullptr; }));
  ASSERT_EQ(SubAck->MessageID, Id);

  const long Before = TrimmedResidentBytes();
  const std::string Payload(64, 'p');
  for (int I = 0; I < Burst; ++I) {
    const auto Deadline = std::chrono::steady_clock::now() + 30s;
    while (!Publisher.Publish("burst", Payload)) {
      ASSERT_TRUE(Publisher.Connected() && std::chrono::steady_clock::now() < Deadline)
          << "refused at " << I;
      std::this_thread::sleep_for(200us);
    }
  }
  // Once another subscriber has all of it, so (within a moment) has the monitor's queue.
  int Seen = 0;
  ASSERT_TRUE(ServeUntil(
      [&] {
        while (Observer.NextMessage()) ++Seen;
        return Seen == Burst;
      },
      60s))
      << Seen;
  // The monitor's own receive thread may lag behind on a busy machine: its queue is complete once
  // the memory has stopped growing for two seconds (a sanitizer's allocator never settles, and
  // its memory is not measured).
  const long Queued = ProcessMemory::SettledPeak(TrimmedResidentBytes, 2s, 60s);

  // The monitor logs one publication per tick, and a click on Disconnect is still handled at once.
  for (int I = 0; I < 20; ++I) Tick();
  const long AfterTicks = TrimmedResidentBytes();
  EXPECT_GE(Count("Topic= burst Payload= " + QString::fromStdString(Payload)), 20);
  QTest::mouseClick(Window->ButtDisconnect, Qt::LeftButton);
  EXPECT_TRUE(MemoMessages().contains("ButtDisconnect Pressed"));
  EXPECT_TRUE(TickUntil([] { return MemoMessages().contains("Terminating Session"); }, 3))
      << "Disconnect waited behind the queued burst";
  EXPECT_TRUE(TickUntil([] { return SessionState == csIDLE; }, 3));

  RecordProperty("RssBeforeKiB", std::to_string(Before / 1024));
  RecordProperty("RssQueuedKiB", std::to_string(Queued / 1024));
  RecordProperty("RssAfterTicksKiB", std::to_string(AfterTicks / 1024));
  std::printf("RSS before %ld KiB, burst queued %ld KiB, after 20 ticks %ld KiB\n", Before / 1024,
              Queued / 1024, AfterTicks / 1024);
  if (!Sanitized) {
    // A queued 64-byte publication costs a few hundred bytes; 1 KiB each is a generous bound.
    EXPECT_LT(Queued - Before, Burst * 1024L) << "more than the queue grew";
    // Twenty logged lines may cost a little; the monitor must not take on the burst itself.
    EXPECT_LT(AfterTicks - Queued, 1L << 20) << "the monitor grew while it logged";
  }
  EXPECT_TRUE(Publisher.Disconnect());
  EXPECT_TRUE(Observer.Disconnect());
}

}  // namespace
