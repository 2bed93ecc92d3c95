// The WebSocket opening handshake: the request written out by hand, and the answer reader against
// answers a server may give, fed whole, a byte at a time and cut at every position.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "WebSocketHandshake.h"

using namespace Tarvisk;

namespace {

using enum TWebSocketUpgradeFault;

// The example key of the WebSocket standard, and the accept it gives.
constexpr std::string_view Key = "dGhlIHNhbXBsZSBub25jZQ==";
// By the standard this is the Base64 of a SHA-1 over the key and a fixed GUID: 20 bytes, so 28
// characters. The answers below spell it out again, so a change of key means changing them too.
constexpr std::string_view Accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Holds just what an upgrade needs. It is also used without its last byte, as an answer that
// breaks off.
const std::string GoodAnswer =
    "HTTP/1.1 101 Switching Protocols\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
    "Sec-WebSocket-Protocol: mqtt\r\n"
    "\r\n";

// A view, not a copy: the text has to outlive the span.
std::span<const uint8_t> Bytes(std::string_view Text) {
  return {reinterpret_cast<const uint8_t*>(Text.data()), Text.size()};
}

// What the reader made of an answer.
struct TReading {
  TWebSocketAnswerReader::TState State = TWebSocketAnswerReader::MORE_NEEDED;
  TWebSocketUpgradeFault Fault = NONE;
  std::string Reason;
  // Summed over the pieces, so it does not depend on the cuts. After DONE it is the offset at
  // which the frames begin.
  size_t Taken = 0;

  // Compares state, fault, reason and count together, so one EXPECT_EQ in ReadEveryWay covers the
  // whole outcome.
  bool operator==(const TReading&) const = default;
};

// GoogleTest prints a reading through this when a comparison fails.
std::ostream& operator<<(std::ostream& Out, const TReading& R) {
  return Out << "state=" << int(R.State) << " fault=" << int(R.Fault) << " taken=" << R.Taken
             << " reason=\"" << R.Reason << "\"";
}

// Feeds Answer in pieces that end at Cuts (ascending), then the rest; the peer closes after it
// when Closes.
TReading Read(std::string_view Answer, const std::vector<size_t>& Cuts, bool Closes = false) {
  TWebSocketAnswerReader Reader(Key);
  TReading Reading;
  size_t From = 0;
  std::vector<size_t> Ends = Cuts;
  // The end of the answer closes the last piece, so with no cuts the answer goes in whole, and an
  // empty answer is still fed once, as an empty piece.
  Ends.push_back(Answer.size());
  for (const size_t End : Ends) {
    const std::string_view Piece = Answer.substr(From, End - From);
    // Feeding goes on after the reader has stopped. Later pieces must then add nothing to the
    // count, or the cut readings would differ from the whole one.
    const size_t Taken = Reader.Feed(Bytes(Piece));
    Reading.Taken += Taken;
    // The reader takes a piece whole unless it stopped in it.
    if (Taken < Piece.size()) {
      EXPECT_NE(Reader.State(), TWebSocketAnswerReader::MORE_NEEDED);
    }
    // Moves on by the piece, not by what was taken: bytes the reader left are not offered again.
    From = End;
  }
  // Comes after all the pieces, so the reader may already be DONE or FAILED, and its outcome then
  // has to stand.
  if (Closes) Reader.PeerClosed();
  Reading.State = Reader.State();
  Reading.Fault = Reader.Fault();
  // Kept as a string of its own, because the reader ends with this function.
  Reading.Reason = Reader.Reason();
  return Reading;
}

// The answer read whole, a byte at a time, and in two pieces cut at every position: the same
// outcome every way.
TReading ReadEveryWay(std::string_view Answer, bool Closes = false) {
  // The uncut reading is the yardstick; the callers then check it against the expected values.
  TReading Whole = Read(Answer, {}, Closes);
  std::vector<size_t> EveryByte;
  // Cuts at 1 to size - 1 leave pieces of one byte: an answer of 3 bytes is cut at 1 and 2. An
  // empty answer has no cuts here or in the loop below.
  for (size_t Cut = 1; Cut < Answer.size(); ++Cut) EveryByte.push_back(Cut);
  EXPECT_EQ(Read(Answer, EveryByte, Closes), Whole) << "a byte at a time";
  // Cut in two at every position; a long answer at every 997th.
  const size_t Stride = Answer.size() > 4096 ? 997 : 1;
  // Each cut reads the answer again from its start, so the work grows with the square of the
  // length. The stride brings the overlong header, a little above 16384 bytes, down to 17 cuts: 1,
  // 998, 1995 and so on.
  for (size_t Cut = 1; Cut < Answer.size(); Cut += Stride)
    EXPECT_EQ(Read(Answer, {Cut}, Closes), Whole) << "cut at " << Cut;
  return Whole;
}

TEST(WebSocketHandshake, AcceptIsTheStandardsExample) {
  EXPECT_EQ(WebSocketAccept(Key), Accept);
}

TEST(WebSocketHandshake, KeyIsTheNoncesBase64) {
  constexpr std::string_view Nonce = "the sample nonce";
  // The span below has a fixed extent and takes the length on trust, so the text must be exactly
  // that long. Its 16 characters give the 24 of the key.
  static_assert(Nonce.size() == WebSocketNonceSize);
  EXPECT_EQ(WebSocketKey(std::span<const uint8_t, WebSocketNonceSize>(Bytes(Nonce).data(),
                                                                      WebSocketNonceSize)),
            Key);
}

// The port is left out of Host only when it is the default of the scheme, which the target's last
// field selects: 80 for false, 443 for true. So 443 is written for a plain target and 80 for a
// secure one.
TEST(WebSocketHandshake, RequestNamesTheHostAsTheSchemeWants) {
  struct TCase {
    TWebSocketTarget Target;
    std::string RequestLineAndHost;
  };
  // An IPv6 address goes into brackets, since its colons would otherwise run into the port's. An
  // empty path is requested as "/", and a path with a query goes out as given: %20 and %2F are
  // neither decoded nor escaped again.
  const TCase Cases[] = {
      {{"broker.example", 80, "/mqtt", false}, "GET /mqtt HTTP/1.1\r\nHost: broker.example"},
      {{"broker.example", 8080, "/mqtt", false}, "GET /mqtt HTTP/1.1\r\nHost: broker.example:8080"},
      {{"broker.example", 443, "/mqtt", true}, "GET /mqtt HTTP/1.1\r\nHost: broker.example"},
      {{"broker.example", 80, "/mqtt", true}, "GET /mqtt HTTP/1.1\r\nHost: broker.example:80"},
      {{"broker.example", 443, "/", false}, "GET / HTTP/1.1\r\nHost: broker.example:443"},
      {{"127.0.0.1", 9001, "/", false}, "GET / HTTP/1.1\r\nHost: 127.0.0.1:9001"},
      {{"::1", 9001, "/ws", false}, "GET /ws HTTP/1.1\r\nHost: [::1]:9001"},
      {{"fe80::1", 443, "/ws", true}, "GET /ws HTTP/1.1\r\nHost: [fe80::1]"},
      {{"broker.example", 80, "", false}, "GET / HTTP/1.1\r\nHost: broker.example"},
      {{"broker.example", 80, "/a%20b?x=1&y=%2F", false},
       "GET /a%20b?x=1&y=%2F HTTP/1.1\r\nHost: broker.example"},
  };
  // The request is compared as one string, so the order of the headers, the line ends and the
  // closing blank line count as well.
  for (const TCase& Case : Cases)
    EXPECT_EQ(WebSocketUpgradeRequest(Case.Target, Key),
              Case.RequestLineAndHost +
                  "\r\n"
                  "Upgrade: websocket\r\n"
                  "Connection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  "Sec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Protocol: mqtt\r\n"
                  "\r\n");
}

TEST(WebSocketHandshake, AnswersThatUpgradeLeaveTheFramesAfterThem) {
  // Each answer must pass although it is written differently from the request's own style, since
  // header names and these tokens ignore case and header order is free.
  const std::string Answers[] = {
      GoodAnswer,
      // Names and the values of Upgrade and Connection in any case, spaces around values.
      "HTTP/1.1 101 Switching Protocols\r\n"
      "upgrade:WebSocket\r\n"
      "CONNECTION: \tupgrade \r\n"
      "sec-websocket-accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "SEC-WEBSOCKET-PROTOCOL: mqtt\r\n"
      "\r\n",
      // Other headers, another order, Connection as a list, no reason phrase, bare line feeds.
      "HTTP/1.1 101\n"
      "Server: a broker\n"
      "Sec-WebSocket-Protocol: mqtt\n"
      "Connection: keep-alive, Upgrade\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n"
      "Upgrade: websocket\n"
      "\n",
      // Connection given twice.
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: keep-alive\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
      "Sec-WebSocket-Protocol: mqtt\r\n"
      "\r\n",
  };
  // A binary frame that came in the same read as the answer.
  const std::string Frame("\x82\x02\x10\x00", 4);
  for (const std::string& Answer : Answers) {
    // The count must stop at the end of the answer, leaving the four frame bytes to the caller.
    // Some cuts fall inside the frame, which must not change that. The frame is built with an
    // explicit length because its last byte is zero.
    EXPECT_EQ(ReadEveryWay(Answer + Frame),
              (TReading{TWebSocketAnswerReader::DONE, NONE, "", Answer.size()}))
        << Answer;
  }
}

TEST(WebSocketHandshake, FaultsAreNamed) {
  // The pieces of a good answer. The upgrade cases below leave out or change one of them and keep
  // the rest valid, so that only one check can fail and the fault names it.
  const std::string Upgraded = "HTTP/1.1 101 Switching Protocols\r\n";
  const std::string Upgrade = "Upgrade: websocket\r\n";
  const std::string Connection = "Connection: Upgrade\r\n";
  const std::string AcceptLine = "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n";
  const std::string Protocol = "Sec-WebSocket-Protocol: mqtt\r\n";
  // The start of the reason for a missing header, and also for an Upgrade or Connection whose
  // value does not hold the wanted token.
  const std::string Lacks = "the server's answer to the WebSocket upgrade lacks ";
  const std::string NotHttp = "the answer to the WebSocket upgrade is not HTTP";
  // Malformed reasons end with the offending line as it came, so a line that starts with a space
  // shows two spaces after the colon.
  const std::string Malformed = "the answer to the WebSocket upgrade has ";
  struct TCase {
    std::string Answer;
    TWebSocketUpgradeFault Fault;
    std::string Reason;
  };
  // Reasons are compared to the letter. A control byte in a status line is shown as "?".
  // Connection is matched by whole tokens, so "upgrades" does not count as "Upgrade". The first
  // byte is reported even when a later one gave the answer away: "HTTPS/1.1" goes wrong at its
  // fifth byte, yet the reason says 0x48, also when that byte came in an earlier piece.
  const TCase Cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", REFUSED,
       "WebSocket upgrade refused: 404 Not Found"},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n\r\n", REFUSED,
       "WebSocket upgrade refused: 401 Unauthorized"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", REFUSED, "WebSocket upgrade refused: 403 Forbidden"},
      {"HTTP/1.1 426 Upgrade Required\r\nSec-WebSocket-Version: 13\r\n\r\n", REFUSED,
       "WebSocket upgrade refused: 426 Upgrade Required"},
      {"HTTP/1.1 200 OK\r\n\r\n", REFUSED, "WebSocket upgrade refused: 200 OK"},
      {"HTTP/1.0 400\r\n\r\n", REFUSED, "WebSocket upgrade refused: 400"},
      {"HTTP/1.1 502 Bad\x01Gateway\r\n\r\n", REFUSED,
       "WebSocket upgrade refused: 502 Bad?Gateway"},
      {Upgraded + Connection + AcceptLine + Protocol + "\r\n", NOT_UPGRADED,
       Lacks + "\"Upgrade: websocket\""},
      {Upgraded + "Upgrade: h2c\r\n" + Connection + AcceptLine + Protocol + "\r\n", NOT_UPGRADED,
       Lacks + "\"Upgrade: websocket\""},
      {Upgraded + Upgrade + AcceptLine + Protocol + "\r\n", NOT_UPGRADED,
       Lacks + "\"Connection: Upgrade\""},
      {Upgraded + Upgrade + "Connection: keep-alive, upgrades\r\n" + AcceptLine + Protocol + "\r\n",
       NOT_UPGRADED, Lacks + "\"Connection: Upgrade\""},
      {Upgraded + Upgrade + Connection + Protocol + "\r\n", WRONG_ACCEPT,
       Lacks + "Sec-WebSocket-Accept"},
      {Upgraded + Upgrade + Connection + "Sec-WebSocket-Accept:\r\n" + Protocol + "\r\n",
       WRONG_ACCEPT,
       "the server's answer to the WebSocket upgrade has the Sec-WebSocket-Accept , not "
       "s3pPLMBiTxaQ9kYGzzhZRbK+xOo= for the key sent"},
      // Base64 tells the cases apart.
      {Upgraded + Upgrade + Connection + "Sec-WebSocket-Accept: S3PPLMBITXAQ9KYGZZHZRBK+XOO=\r\n" +
           Protocol + "\r\n",
       WRONG_ACCEPT,
       "the server's answer to the WebSocket upgrade has the Sec-WebSocket-Accept "
       "S3PPLMBITXAQ9KYGZZHZRBK+XOO=, not s3pPLMBiTxaQ9kYGzzhZRbK+xOo= for the key sent"},
      {Upgraded + Upgrade + Connection + AcceptLine + "\r\n", NO_SUBPROTOCOL,
       "the server did not choose the WebSocket subprotocol mqtt (none)"},
      {Upgraded + Upgrade + Connection + AcceptLine + "Sec-WebSocket-Protocol: mqttv3.1\r\n\r\n",
       NO_SUBPROTOCOL,
       "the server did not choose the WebSocket subprotocol mqtt (it chose mqttv3.1)"},
      // A TLS server's alert (protocol version) and its ServerHello record.
      {std::string("\x15\x03\x03\x00\x02\x02\x46", 7), TLS_RECORD,
       NotHttp + " but a TLS record: the port expects TLS"},
      {std::string("\x16\x03\x03\x00\x7A\x02", 6), TLS_RECORD,
       NotHttp + " but a TLS record: the port expects TLS"},
      // A plain broker's DISCONNECT (protocol error) and CONNACK.
      {std::string("\xE0\x02\x82\x00", 4), MQTT_PACKET,
       NotHttp + " but an MQTT packet (first byte 0xE0): the port speaks MQTT without WebSocket"},
      {std::string("\x20\x02\x00\x01", 4), MQTT_PACKET,
       NotHttp + " but an MQTT packet (first byte 0x20): the port speaks MQTT without WebSocket"},
      {"SSH-2.0-OpenSSH_9.2\r\n", NOT_HTTP, NotHttp + " (first byte 0x53)"},
      {"http/1.1 101 Switching Protocols\r\n", NOT_HTTP, NotHttp + " (first byte 0x68)"},
      {"HTTPS/1.1 101 Switching Protocols\r\n", NOT_HTTP, NotHttp + " (first byte 0x48)"},
      {"HTTP/1.1 1010 Switching Protocols\r\n", MALFORMED,
       Malformed + "no valid status line: HTTP/1.1 1010 Switching Protocols"},
      {"HTTP/1.1\r\n", MALFORMED, Malformed + "no valid status line: HTTP/1.1"},
      {"HTTP/one 101 Switching Protocols\r\n", MALFORMED,
       Malformed + "no valid status line: HTTP/one 101 Switching Protocols"},
      {"HTTP/1.1 1x1 Switching Protocols\r\n", MALFORMED,
       Malformed + "no valid status line: HTTP/1.1 1x1 Switching Protocols"},
      {Upgraded + "Upgrade websocket\r\n", MALFORMED,
       Malformed + "a header line that cannot be read: Upgrade websocket"},
      {Upgraded + "Upgrade : websocket\r\n", MALFORMED,
       Malformed + "a header line that cannot be read: Upgrade : websocket"},
      {Upgraded + Upgrade + " websocket\r\n", MALFORMED,
       Malformed + "a header line that cannot be read:  websocket"},
      {Upgraded + ": websocket\r\n", MALFORMED,
       Malformed + "a header line that cannot be read: : websocket"},
      {Upgraded + "X-Filler: " + std::string(MaxUpgradeAnswerSize, 'a') + "\r\n\r\n", TOO_LONG,
       "the answer to the WebSocket upgrade runs past 16384 bytes without ending its header"},
  };
  for (const TCase& Case : Cases) {
    // The reason must not depend on the cuts either, so a quoted line has to be put together from
    // its pieces.
    const TReading Reading = ReadEveryWay(Case.Answer);
    EXPECT_EQ(Reading.State, TWebSocketAnswerReader::FAILED) << Case.Answer;
    EXPECT_EQ(Reading.Fault, Case.Fault) << Case.Answer;
    EXPECT_EQ(Reading.Reason, Case.Reason) << Case.Answer;
  }
}

// A connection ends as soon as its answer is known to be wrong: nothing after the byte that
// showed it is waited for or taken.
TEST(WebSocketHandshake, FaultsAreFoundAtTheFirstByteThatShowsThem) {
  struct TCase {
    std::string Answer;
    size_t Taken;
  };
  // The TLS record shows in byte 1 and HTTX in byte 4. A refusal is known once the status line
  // ends, at 22 + 2 = 24 bytes, without the headers. A missing Connection is known only at the
  // blank line, as headers come in any order: 34 + 20 + 2 = 56, with the two bytes after it left
  // alone. The length fault needs one byte past the limit.
  const TCase Cases[] = {
      {std::string("\x15\x03\x03\x00\x02\x02\x46", 7), 1},
      {"HTTX/1.1 101", 4},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n", 24},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x82\x05", 56},
      {"HTTP/1.1 101 Switching Protocols\r\n" + std::string(MaxUpgradeAnswerSize + 10, 'a'),
       MaxUpgradeAnswerSize + 1},
  };
  for (const TCase& Case : Cases) {
    // The peer does not close here, so the fault has to come from the bytes alone.
    const TReading Reading = ReadEveryWay(Case.Answer);
    EXPECT_EQ(Reading.State, TWebSocketAnswerReader::FAILED) << Case.Answer;
    EXPECT_EQ(Reading.Taken, Case.Taken) << Case.Answer;
  }
}

TEST(WebSocketHandshake, AnEndBeforeTheAnswerIsCompleteIsNamed) {
  // With no bytes received the reason says that no answer came, not that one was broken off.
  EXPECT_EQ(ReadEveryWay("", true).Reason,
            "the server closed the connection without answering the WebSocket upgrade");
  // Only the final line feed is missing. The headers are all there, but without a finished blank
  // line the answer is not complete.
  const TReading Cut = ReadEveryWay(GoodAnswer.substr(0, GoodAnswer.size() - 1), true);
  EXPECT_EQ(Cut.Fault, CLOSED);
  EXPECT_EQ(Cut.Reason,
            "the server closed the connection in the middle of its answer to the WebSocket "
            "upgrade");
  // After a complete answer the end belongs to the frames.
  EXPECT_EQ(ReadEveryWay(GoodAnswer, true).State, TWebSocketAnswerReader::DONE);
}

}  // namespace
