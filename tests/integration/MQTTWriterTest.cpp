#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "BlockSocket.h"
#include "MQTTWriter.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;
using namespace std::chrono_literals;

// A last packet far larger than the socket takes at once, to a broker that reads nothing, and the
// connection stopped from another thread while it waits: the wait for it to go ends, false.
TEST(MQTTWriterTest, StopEndsAWriteLastThatWaitsWhereverItsPacketIs) {
  const TBytes Last(8UL * 1024 * 1024, 0xE0);
  for (int Try = 0; Try < 200; ++Try) {
    TScriptedBroker Broker;
    TTCPBlockSocket Socket;
    Socket.NonblockSendTimeout = 60000;
    Socket.Connect("127.0.0.1", std::to_string(Broker.Port()));
    ASSERT_EQ(Socket.LastError(), SOCK_OK);
    ASSERT_TRUE(Broker.Accept());
    std::atomic<TMQTTWriter::TClock::rep> LastWritten{0};
    TMQTTWriter Writer(Socket, LastWritten);
    Writer.Open();
    // Both go at one signal, so the stop meets the packet at every stage over the tries: in the
    // writer's queue, on its way to the writer's thread, or in a write under way.
    std::atomic<bool> Go{false};
    auto Written = std::async(std::launch::async, [&] {
      while (!Go) std::this_thread::yield();
      return Writer.WriteLast(Last);
    });
    std::thread Stopper([&] {
      while (!Go) std::this_thread::yield();
      for (int Spin = 0; Spin < Try * 50; ++Spin) std::this_thread::yield();
      Writer.Stop();
    });
    Go = true;
    if (Written.wait_for(20s) != std::future_status::ready) {
      // The waiting thread would hold the test for ever: the failure is the end.
      std::cerr << "WriteLast still waits after Stop, try " << Try << std::endl;
      std::_Exit(1);
    }
    Stopper.join();
    EXPECT_FALSE(Written.get()) << "a packet the broker never read counted as written";
    EXPECT_FALSE(Writer.Write(Last)) << "a stopped writer took a packet";
  }
}

// Gathered packets go out by the writer's thread, in the order taken with those written at once,
// and the last one although nothing follows it.
TEST(MQTTWriterTest, GatheredPacketsKeepTheOrderAndGoWithoutAFollower) {
  TScriptedBroker Broker;
  TTCPBlockSocket Socket;
  Socket.Connect("127.0.0.1", std::to_string(Broker.Port()));
  ASSERT_EQ(Socket.LastError(), SOCK_OK);
  ASSERT_TRUE(Broker.Accept());
  std::atomic<TMQTTWriter::TClock::rep> LastWritten{0};
  TMQTTWriter Writer(Socket, LastWritten);
  Writer.Open();
  const std::vector<TBytes> Packets = {Hex("30 04 00 01 74 61"), Hex("32 06 00 01 74 00 01 62"),
                                       Hex("32 06 00 01 74 00 02 63"), Hex("30 04 00 01 74 64"),
                                       Hex("32 06 00 01 74 00 03 65")};
  ASSERT_TRUE(Writer.Write(Packets[0]));
  ASSERT_TRUE(Writer.Gather(Packets[1]));
  ASSERT_TRUE(Writer.Gather(Packets[2]));
  ASSERT_TRUE(Writer.Write(Packets[3]));
  for (size_t I = 0; I < 4; ++I)
    EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Packets[I])) << "packet " << I;
  ASSERT_TRUE(Writer.Gather(Packets[4]));
  EXPECT_EQ(DescribePacket(Broker.ReadPacket()), DescribePacket(Packets[4])) << "alone";
  Writer.Stop();
  EXPECT_FALSE(Writer.Gather(Packets[4])) << "a stopped writer took a packet";
}
