// The session's bookkeeping without a connection: identifiers, the window and the queue, what
// goes out again on a new connection, and what is reported when a clean session ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MQTTPacket.h"
#include "MQTTSession.h"
#include "ScriptedBroker.h"

using namespace Tarvisk;

namespace {

TBytes Publication(const std::string& Payload, uint8_t QoS) {
  return MakePublishPacket("t", Payload, false, QoS, 0);
}

// Every packet a drain of Generation writes, described.
std::vector<std::string> Drained(TMQTTSession& Session, uint64_t Generation) {
  std::vector<std::string> Written;
  Session.Drain(Generation, [&](const TBytes& Packet, bool) {
    Written.push_back(DescribePacket(Packet));
    return true;
  });
  return Written;
}

// For each packet a drain of Generation writes, whether it may gather with those after it.
std::vector<bool> Gathered(TMQTTSession& Session, uint64_t Generation) {
  std::vector<bool> Flags;
  Session.Drain(Generation, [&](const TBytes&, bool Gather) {
    Flags.push_back(Gather);
    return true;
  });
  return Flags;
}

std::vector<std::string> Described(const std::vector<const char*>& Packets) {
  std::vector<std::string> Result;
  Result.reserve(Packets.size());
  for (const char* Bytes : Packets) Result.push_back(DescribePacket(Hex(Bytes)));
  return Result;
}

// A session with a first connection accepted.
struct TConnectedSession {
  explicit TConnectedSession(bool Clean = true) {
    std::vector<TCompletion> Lost;
    Generation = Session.BeginConnection(Clean, Lost);
    std::vector<TCompletion> Settled;
    Session.Accepted(Generation, {.Clean = Clean}, Settled);
  }
  TMQTTSession Session;
  uint64_t Generation = 0;
};

TEST(SessionWindow, HoldsPublicationsBeyondItInOrderAndRefusesPastTheQueueBounds) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  const TSessionLimits Limits{2, 2, 1000};
  std::vector<uint64_t> Tokens;
  for (const char* Payload : {"a", "b", "c", "d"})
    Tokens.push_back(Session.Add(Publication(Payload, 1), 1, Limits));
  EXPECT_EQ(Tokens, (std::vector<uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(Session.Add(Publication("e", 1), 1, Limits), 0u) << "window and queue full";
  EXPECT_EQ(Session.Unacknowledged(), 4u);
  EXPECT_EQ(Drained(Session, Connected.Generation),
            Described({"32 06 00 01 74 00 01 61", "32 06 00 01 74 00 02 62"}));
  // Each PUBACK makes room for the next waiting publication, which takes a fresh identifier.
  const auto Done = Session.Acknowledged(TMQTTMessageType::PUBACK, 1);
  ASSERT_TRUE(Done.Done);
  EXPECT_EQ(Done.Done->Token, 1u);
  EXPECT_TRUE(Done.Done->Delivered);
  EXPECT_EQ(Drained(Session, Connected.Generation), Described({"32 06 00 01 74 00 03 63"}));
  EXPECT_FALSE(Session.Acknowledged(TMQTTMessageType::PUBACK, 1).Done) << "already complete";
  EXPECT_FALSE(Session.Acknowledged(TMQTTMessageType::PUBCOMP, 2).Done) << "QoS 1 ends by PUBACK";

  // Room a completion leaves counts before a drain fills it: with the queue full ("d", "e"),
  // "f" is taken once "b" completes.
  EXPECT_EQ(Session.Add(Publication("e", 1), 1, Limits), 5u);
  ASSERT_TRUE(Session.Acknowledged(TMQTTMessageType::PUBACK, 2).Done);
  EXPECT_EQ(Session.Add(Publication("f", 1), 1, Limits), 6u);
  EXPECT_EQ(Session.Add(Publication("g", 1), 1, Limits), 0u) << "window and queue full again";
  EXPECT_EQ(Drained(Session, Connected.Generation), Described({"32 06 00 01 74 00 04 64"}));

  // The queue's byte bound: one packet of 8 bytes fits in 10, a second does not.
  TConnectedSession Small;
  const TSessionLimits Bytes{1, 100, 10};
  EXPECT_NE(Small.Session.Add(Publication("a", 1), 1, Bytes), 0u);
  EXPECT_NE(Small.Session.Add(Publication("b", 1), 1, Bytes), 0u);
  EXPECT_EQ(Small.Session.Add(Publication("c", 1), 1, Bytes), 0u);
}

TEST(SessionIdentifiers, NeverTakeOneAPublicationInFlightHolds) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  const TSessionLimits Limits{3, 0, 0};
  for (int I = 0; I < 3; ++I) ASSERT_NE(Session.Add(Publication("x", 2), 2, Limits), 0u);
  // Identifiers 1, 2 and 3 are in flight; the counter comes round to them again.
  for (int I = 4; I <= 65535; ++I) Session.NextMessageIdBytes();
  EXPECT_EQ(Session.NextMessageIdBytes(), Hex("00 04")) << "0, 1, 2 and 3 skipped";
  EXPECT_EQ(Session.MessageId(), 65541);
  // Once complete, an identifier is free again.
  EXPECT_EQ(DescribePacket(Session.Acknowledged(TMQTTMessageType::PUBREC, 2).Reply),
            DescribePacket(Hex("62 02 00 02")));
  ASSERT_TRUE(Session.Acknowledged(TMQTTMessageType::PUBCOMP, 2).Done);
  for (int I = 5; I <= 65535; ++I) Session.NextMessageIdBytes();
  EXPECT_EQ(Session.NextMessageIdBytes(), Hex("00 02"));
}

// A SUBSCRIBE's identifier is its until the SUBACK: a publication that comes round to it after
// the counter wraps takes the next one, and so does a renewal on the next connection.
TEST(SessionIdentifiers, ARequestHoldsItsIdentifierUntilAnsweredOrTheConnectionEnds) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  EXPECT_EQ(Session.TakeRequestId(), 1);
  for (int I = 2; I <= 65535; ++I) Session.NextMessageIdBytes();
  ASSERT_NE(Session.Add(Publication("x", 1), 1, TSessionLimits{}), 0u);
  EXPECT_EQ(Drained(Session, Connected.Generation), Described({"32 06 00 01 74 00 02 78"}))
      << "identifier 1 awaits its SUBACK";
  Session.Answered(1);
  for (int I = 3; I <= 65535; ++I) Session.NextMessageIdBytes();
  EXPECT_EQ(Session.TakeRequestId(), 1) << "answered, it is free again";

  // Every request unanswered at the limit: the next is refused, not given a held identifier.
  for (size_t I = 1; I < TSessionLimits::MaxRequests; ++I) ASSERT_NE(Session.TakeRequestId(), 0);
  EXPECT_EQ(Session.TakeRequestId(), 0);
  std::vector<TCompletion> Lost;
  Session.EndConnection(false, Lost);
  EXPECT_NE(Session.TakeRequestId(), 0) << "a request of an ended connection is never answered";
}

// RabbitMQ takes QoS 2 at QoS 1 and answers PUBACK; once PUBREC came, only PUBCOMP completes.
TEST(SessionQoS2, APubAckBeforeAnyPubRecCompletesAtQoS1) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  ASSERT_NE(Session.Add(Publication("a", 2), 2, TSessionLimits{}), 0u);
  ASSERT_NE(Session.Add(Publication("b", 2), 2, TSessionLimits{}), 0u);
  const auto Downgraded = Session.Acknowledged(TMQTTMessageType::PUBACK, 1);
  ASSERT_TRUE(Downgraded.Done);
  EXPECT_EQ(Downgraded.Done->QoS, 1);
  ASSERT_FALSE(Session.Acknowledged(TMQTTMessageType::PUBREC, 2).Reply.empty());
  EXPECT_FALSE(Session.Acknowledged(TMQTTMessageType::PUBACK, 2).Done);
  const auto Complete = Session.Acknowledged(TMQTTMessageType::PUBCOMP, 2);
  ASSERT_TRUE(Complete.Done);
  EXPECT_EQ(Complete.Done->QoS, 2);
  EXPECT_EQ(Session.Unacknowledged(), 0u);
}

TEST(SessionQoS2, HandsAnIncomingIdentifierOverOnceUntilItsPubRel) {
  TMQTTSession Session;
  EXPECT_TRUE(Session.ReceivedQoS2(9, false));
  EXPECT_FALSE(Session.ReceivedQoS2(9, true)) << "a resend awaiting PUBREL";
  EXPECT_TRUE(Session.ReceivedQoS2(10, false));
  EXPECT_TRUE(Session.ReceivedQoS2(10, false))
      << "without DUP a new message, from a broker that lost its session, though 10 is held";
  EXPECT_FALSE(Session.ReceivedQoS2(10, true));
  Session.Released(9);
  Session.Released(77);  // unknown: nothing to forget
  EXPECT_TRUE(Session.ReceivedQoS2(9, true)) << "after PUBREL the identifier is a new publication";
}

// A broker that kept a QoS 2 message this session no longer holds sends its PUBREC again: it
// gets its PUBREL, so that it can let the message go.
TEST(SessionQoS2, AnUnknownPubRecIsAnsweredWithPubRel) {
  TConnectedSession Connected;
  const auto Outcome = Connected.Session.Acknowledged(TMQTTMessageType::PUBREC, 7);
  EXPECT_EQ(DescribePacket(Outcome.Reply), DescribePacket(Hex("62 02 00 07")));
  EXPECT_FALSE(Outcome.Done);
  EXPECT_TRUE(Connected.Session.Acknowledged(TMQTTMessageType::PUBACK, 7).Reply.empty());
}

// What goes out again on the next connection depends on what the broker kept. Two publications
// in flight: QoS 1 (identifier 1, unanswered) and QoS 2 (identifier 2, PUBREC came); a third
// waits in the queue; a subscription and an incoming QoS 2 identifier are held.
TEST(SessionResend, FollowsWhatTheBrokerKept) {
  const struct {
    const char* Name;
    bool SessionPresent;
    bool HasPresentFlag;
    std::vector<const char*> Renewals;
    std::vector<const char*> Resent;
    bool IncomingKept;
  } Cases[] = {
      {"3.1.1, session present: DUP and PUBREL, nothing renewed",
       true,
       true,
       {},
       {"3A 06 00 01 74 00 01 61", "62 02 00 02", "34 06 00 01 74 00 03 63"},
       true},
      {"3.1.1, no session: new publications, PUBREL once PUBREC came, subscription renewed",
       false,
       true,
       {"82 06 00 03 00 01 23 01"},
       {"32 06 00 01 74 00 01 61", "62 02 00 02", "34 06 00 01 74 00 04 63"},
       false},
      {"3.1, no flag: DUP and PUBREL, and the subscription renewed",
       false,
       false,
       {"82 06 00 03 00 01 23 01"},
       {"3A 06 00 01 74 00 01 61", "62 02 00 02", "34 06 00 01 74 00 04 63"},
       true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TConnectedSession Connected(false);
    auto& Session = Connected.Session;
    const TSessionLimits Limits{2, 10, 1000};
    Session.Subscribed({.Filter = "#", .MaximumQoS = 1}, {});
    ASSERT_NE(Session.Add(Publication("a", 1), 1, Limits), 0u);
    ASSERT_NE(Session.Add(Publication("b", 2), 2, Limits), 0u);
    ASSERT_NE(Session.Add(Publication("c", 2), 2, Limits), 0u);
    ASSERT_EQ(Drained(Session, Connected.Generation).size(), 2u);
    ASSERT_FALSE(Session.Acknowledged(TMQTTMessageType::PUBREC, 2).Reply.empty());
    ASSERT_TRUE(Session.ReceivedQoS2(40, false));

    std::vector<TCompletion> Lost;
    Session.EndConnection(false, Lost);
    EXPECT_TRUE(Lost.empty()) << "a kept session reports nothing";
    EXPECT_TRUE(Drained(Session, Connected.Generation).empty()) << "the old connection is over";
    const uint64_t Next = Session.BeginConnection(false, Lost);
    EXPECT_TRUE(Drained(Session, Next).empty()) << "nothing before the CONNACK";
    std::vector<std::string> Renewals;
    std::vector<TCompletion> Settled;
    for (const auto& Packet : Session.Accepted(Next,
                                               {.Clean = false,
                                               .SessionPresent = Case.SessionPresent,
                                               .HasPresentFlag = Case.HasPresentFlag},
                                               Settled))
      Renewals.push_back(DescribePacket(Packet));
    EXPECT_EQ(Renewals, Described(Case.Renewals));
    // The third waits until the first completes.
    auto Resent = Drained(Session, Next);
    ASSERT_TRUE(Session.Acknowledged(TMQTTMessageType::PUBACK, 1).Done);
    for (auto& Packet : Drained(Session, Next)) Resent.push_back(Packet);
    EXPECT_EQ(Resent, Described(Case.Resent));
    EXPECT_EQ(Session.ReceivedQoS2(40, true), !Case.IncomingKept);
  }
}

// A broker that kept no session may close the connection over a PUBREL it does not know (aedes)
// rather than answer it: that PUBREL, written and unanswered at the end, completes the
// publication as delivered instead of going out again on every connection.
TEST(SessionEnd, APubRelToABrokerThatKeptNoSessionCompletesAtTheEnd) {
  TConnectedSession Connected(false);
  auto& Session = Connected.Session;
  const uint64_t Token = Session.Add(Publication("a", 2), 2, TSessionLimits{});
  ASSERT_EQ(Drained(Session, Connected.Generation).size(), 1u);
  ASSERT_FALSE(Session.Acknowledged(TMQTTMessageType::PUBREC, 1).Reply.empty());
  std::vector<TCompletion> Lost;
  for (const bool Present : {true, false}) {
    SCOPED_TRACE(Present ? "the broker kept the session" : "the broker kept none");
    Session.EndConnection(false, Lost);
    ASSERT_TRUE(Lost.empty()) << "an unanswered PUBREL of a kept session waits for its PUBCOMP";
    const uint64_t Next = Session.BeginConnection(false, Lost);
    Session.Accepted(Next, {.Clean = false, .SessionPresent = Present}, Lost);
    EXPECT_EQ(Drained(Session, Next), Described({"62 02 00 01"}));
  }
  Session.EndConnection(false, Lost);
  ASSERT_EQ(Lost.size(), 1u);
  EXPECT_EQ(Lost[0].Token, Token);
  EXPECT_TRUE(Lost[0].Delivered);
  EXPECT_EQ(Session.Unacknowledged(), 0u);
}

TEST(SessionEnd, ACleanSessionReportsEveryPublicationNotCompleteAndForgetsAll) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  const TSessionLimits Limits{1, 10, 1000};
  Session.Subscribed({.Filter = "a"}, {});
  const uint64_t First = Session.Add(Publication("a", 1), 1, Limits);
  const uint64_t Second = Session.Add(Publication("b", 2), 2, Limits);
  ASSERT_TRUE(Session.ReceivedQoS2(5, false));
  std::vector<TCompletion> Lost;
  Session.EndConnection(true, Lost);
  ASSERT_EQ(Lost.size(), 2u);
  EXPECT_EQ(Lost[0].Token, First);
  EXPECT_EQ(Lost[0].QoS, 1);
  EXPECT_EQ(Lost[1].Token, Second);
  EXPECT_EQ(Lost[1].QoS, 2);
  EXPECT_FALSE(Lost[0].Delivered || Lost[1].Delivered);
  EXPECT_EQ(Session.Unacknowledged(), 0u);
  EXPECT_TRUE(Session.ReceivedQoS2(5, true));
  const uint64_t Next = Session.BeginConnection(true, Lost);
  EXPECT_TRUE(Session.Accepted(Next, {.Clean = false}, Lost).empty()) << "no subscription is left";
}

// A kept session's leftovers are reported when the next connection starts clean.
TEST(SessionEnd, AConnectionThatStartsCleanReportsWhatAKeptSessionLeft) {
  TConnectedSession Connected(false);
  ASSERT_NE(Connected.Session.Add(Publication("a", 1), 1, TSessionLimits{}), 0u);
  std::vector<TCompletion> Lost;
  Connected.Session.EndConnection(false, Lost);
  EXPECT_TRUE(Lost.empty());
  Connected.Session.BeginConnection(true, Lost);
  ASSERT_EQ(Lost.size(), 1u);
  EXPECT_FALSE(Lost[0].Delivered);
}

// A write that fails leaves its packet due for the next drain of the same connection.
TEST(SessionDrain, APacketNotWrittenIsDueAgain) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  ASSERT_NE(Session.Add(Publication("a", 1), 1, TSessionLimits{}), 0u);
  int Calls = 0;
  Session.Drain(Connected.Generation, [&](const TBytes&, bool) {
    ++Calls;
    return false;
  });
  EXPECT_EQ(Calls, 1) << "a failed write ends the drain";
  EXPECT_EQ(Drained(Session, Connected.Generation), Described({"3A 06 00 01 74 00 01 61"}));
}

// The first publication of a window with nothing awaiting an answer goes at once; one that
// follows publications awaiting theirs may gather with what comes after it.
TEST(SessionDrain, APublicationFollowingOneAwaitingItsAnswerMayGather) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  const TSessionLimits Limits{3, 10, 1000};
  ASSERT_NE(Session.Add(Publication("a", 1), 1, Limits), 0u);
  ASSERT_NE(Session.Add(Publication("b", 1), 1, Limits), 0u);
  EXPECT_EQ(Gathered(Session, Connected.Generation), (std::vector<bool>{false, true}));
  ASSERT_TRUE(Session.Acknowledged(TMQTTMessageType::PUBACK, 1).Done);
  ASSERT_NE(Session.Add(Publication("c", 1), 1, Limits), 0u);
  EXPECT_EQ(Gathered(Session, Connected.Generation), (std::vector<bool>{true})) << "b awaits";
  ASSERT_TRUE(Session.Acknowledged(TMQTTMessageType::PUBACK, 3).Done) << "out of order";
  ASSERT_TRUE(Session.Acknowledged(TMQTTMessageType::PUBACK, 2).Done);
  ASSERT_NE(Session.Add(Publication("d", 1), 1, Limits), 0u);
  EXPECT_EQ(Gathered(Session, Connected.Generation), (std::vector<bool>{false}))
      << "nothing awaits an answer";
}

// A write that fails in the middle of a drain leaves its packet and those after it due, not the
// ones written before it.
TEST(SessionDrain, AFailedWriteLeavesItsPacketAndTheRestDue) {
  TConnectedSession Connected;
  auto& Session = Connected.Session;
  for (const char* Payload : {"a", "b", "c"})
    ASSERT_NE(Session.Add(Publication(Payload, 1), 1, TSessionLimits{}), 0u);
  int Calls = 0;
  Session.Drain(Connected.Generation, [&](const TBytes&, bool) { return ++Calls == 1; });
  EXPECT_EQ(Calls, 2);
  EXPECT_EQ(Drained(Session, Connected.Generation),
            Described({"3A 06 00 01 74 00 02 62", "32 06 00 01 74 00 03 63"}));
}

}  // namespace
