/*
 * Builds the client's half of a WebSocket opening handshake and checks the server's half. The
 * request and the reader are tied together by the key: the same text goes into the request and,
 * hashed, becomes the value the reader expects back. Bytes given to Feed gather into lines; the
 * first goes to TakeStatusLine, later ones to TakeHeader, and a blank one to Finish, which weighs
 * what the headers left in the flags. Any fault ends in Fail, after which the reader takes nothing
 * more, so a new attempt needs a new reader.
 */
#include "WebSocketHandshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <utility>

namespace Tarvisk {

namespace {

// Appended to the key before hashing: the server proves it read this very request.
constexpr std::string_view AcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view HttpPrefix = "HTTP/";
constexpr std::string_view Subprotocol = "mqtt";
// A reason phrase or header value quoted in a failure is cut to this length.
constexpr size_t QuotedLength = 100;

std::string Base64(std::span<const uint8_t> Bytes) {
  // Three bytes become four characters, the last group padded: 16 bytes give 4 * 6 = 24
  // characters, a 20-byte digest 4 * 7 = 28. EVP_EncodeBlock also writes a closing NUL, which
  // lands on the string's own terminator.
  std::string Text(4 * ((Bytes.size() + 2) / 3), '\0');
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): OpenSSL's unsigned char text
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Text.data()), Bytes.data(),
                  static_cast<int>(Bytes.size()));
  return Text;
}

bool IsOWS(char C) {
  return C == ' ' || C == '\t';
}

std::string_view Trimmed(std::string_view Text) {
  while (!Text.empty() && IsOWS(Text.front())) Text.remove_prefix(1);
  while (!Text.empty() && IsOWS(Text.back())) Text.remove_suffix(1);
  return Text;
}

bool SameLetters(std::string_view A, std::string_view B) {
  // Texts of different length compare unequal. The casts keep a negative char from reaching
  // tolower, where it would be undefined.
  return std::ranges::equal(A, B, [](char X, char Y) {
    return std::tolower(static_cast<unsigned char>(X)) ==
           std::tolower(static_cast<unsigned char>(Y));
  });
}

// True when the comma-separated list Values holds Token, letters in either case.
bool ListHolds(std::string_view Values, std::string_view Token) {
  // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second "Upgrade" with its
  // leading blank trimmed. An item must match whole, so "upgrades" does not count.
  while (!Values.empty()) {
    const size_t Comma = Values.find(',');
    if (SameLetters(Trimmed(Values.substr(0, Comma)), Token)) return true;
    if (Comma == std::string_view::npos) break;
    Values.remove_prefix(Comma + 1);
  }
  return false;
}

// Text from the peer, fit to quote in a message: printable, and not too long.
std::string Quoted(std::string_view Text) {
  std::string Fit;
  for (const char C : Text.substr(0, QuotedLength))
    Fit.push_back(std::isprint(static_cast<unsigned char>(C)) ? C : '?');
  return Fit;
}

bool AllDigits(std::string_view Text) {
  return !Text.empty() && std::ranges::all_of(Text, [](char C) { return C >= '0' && C <= '9'; });
}

// "1.1": digits, a dot, digits.
bool IsHttpVersion(std::string_view Text) {
  const size_t Dot = Text.find('.');
  return Dot != std::string_view::npos && AllDigits(Text.substr(0, Dot)) &&
         AllDigits(Text.substr(Dot + 1));
}

// For the request's precondition, checked in debug builds.
[[maybe_unused]] bool IsControl(char C) {
  // The cast keeps bytes above 0x7F, as in UTF-8 text, from counting as controls where char is
  // signed.
  return static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
}

}  // namespace

std::string WebSocketKey(std::span<const uint8_t, WebSocketNonceSize> Nonce) {
  return Base64(Nonce);
}

std::string WebSocketAccept(std::string_view Key) {
  std::string Input(Key);
  Input += AcceptGUID;
  std::array<uint8_t, SHA_DIGEST_LENGTH> Digest{};
  unsigned int DigestSize = 0;
  if (EVP_Digest(Input.data(), Input.size(), Digest.data(), &DigestSize, EVP_sha1(), nullptr) != 1)
    return {};
  return Base64(Digest);
}

std::string WebSocketUpgradeRequest(const TWebSocketTarget& Target, std::string_view Key) {
  // A CR or LF would end the line it stands in and begin another header; a space in the path would
  // split the request line.
  assert(std::ranges::none_of(Target.Host, IsControl) &&
         std::ranges::none_of(Target.Path, [](char C) { return IsControl(C) || C == ' '; }));
  // Only an IPv6 address has a colon here, and it needs brackets so that its colons are not taken
  // for the port's: "::1" with port 8080 becomes "[::1]:8080". A port that is the scheme's default
  // is left out.
  const bool IPv6 = Target.Host.find(':') != std::string::npos;
  std::string Host = IPv6 ? "[" + Target.Host + "]" : Target.Host;
  const uint16_t DefaultPort = Target.Secure ? 443 : 80;
  if (Target.Port != DefaultPort) Host += ":" + std::to_string(Target.Port);
  std::string Request = "GET ";
  Request += Target.Path.empty() ? "/" : Target.Path;
  Request += " HTTP/1.1\r\nHost: " + Host;
  Request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  Request += Key;
  Request += "\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: ";
  Request += Subprotocol;
  Request += "\r\n\r\n";
  return Request;
}

TWebSocketAnswerReader::TWebSocketAnswerReader(std::string_view Key)
    : FExpectedAccept(WebSocketAccept(Key)) {}

// Stops at the byte that decides the state, so after DONE the count returned points just past the
// blank line's LF.
size_t TWebSocketAnswerReader::Feed(std::span<const uint8_t> Data) {
  size_t Pos = 0;
  while (Pos < Data.size() && FState == MORE_NEEDED) {
    const uint8_t Byte = Data[Pos++];
    // The limit counts line ends too: byte 16384 may still complete the header block, byte 16385
    // fails.
    if (++FTaken > MaxUpgradeAnswerSize) {
      Fail(TWebSocketUpgradeFault::TOO_LONG, "the answer to the WebSocket upgrade runs past " +
                                                 std::to_string(MaxUpgradeAnswerSize) +
                                                 " bytes without ending its header");
      break;
    }
    // The first bytes decide whether HTTP answers at all, before a line is complete: a TLS
    // server sends a short alert and closes.
    if (FTaken <= HttpPrefix.size() && Byte != static_cast<uint8_t>(HttpPrefix[FTaken - 1])) {
      // A mismatch after the first byte means that the first one was 'H', so that is the byte
      // reported. This check also assures TakeStatusLine of a line that begins with all of
      // "HTTP/".
      FailNotHttp(FTaken == 1 ? Byte : static_cast<uint8_t>(HttpPrefix[0]));
      break;
    }
    if (Byte != '\n') {
      FLine.push_back(static_cast<char>(Byte));
      continue;
    }
    // A line may end in CR LF or in LF alone; only the one CR before the LF is dropped.
    if (!FLine.empty() && FLine.back() == '\r') FLine.pop_back();
    TakeLine(FLine);
    // The handlers get a view into FLine, so they must copy whatever they keep before this.
    FLine.clear();
  }
  return Pos;
}

void TWebSocketAnswerReader::PeerClosed() {
  if (FState != MORE_NEEDED) return;
  Fail(TWebSocketUpgradeFault::CLOSED,
       FTaken == 0 ? "the server closed the connection without answering the WebSocket upgrade"
                   : "the server closed the connection in the middle of its answer to the "
                     "WebSocket upgrade");
}

void TWebSocketAnswerReader::TakeLine(std::string_view Line) {
  if (!FStatusSeen)
    TakeStatusLine(Line);
  else if (Line.empty())
    Finish();
  else
    TakeHeader(Line);
}

// "HTTP/1.1 101 Switching Protocols"; the reason phrase may be empty or missing.
void TWebSocketAnswerReader::TakeStatusLine(std::string_view Line) {
  FStatusSeen = true;
  const size_t Space = Line.find(' ');
  // With no space in the line the count is huge and substr cuts it to the line's end. "HTTP/1.1
  // 404 Not Found" gives Version "1.1" and Rest "404 Not Found".
  const std::string_view Version = Line.substr(HttpPrefix.size(), Space - HttpPrefix.size());
  const std::string_view Rest =
      Space == std::string_view::npos ? std::string_view() : Line.substr(Space + 1);
  const std::string_view Code = Rest.substr(0, 3);
  // The code must be exactly three digits: "1010" fails because its fourth character is not a
  // space.
  if (!IsHttpVersion(Version) || Code.size() != 3 || !AllDigits(Code) ||
      (Rest.size() > 3 && Rest[3] != ' ')) {
    Fail(TWebSocketUpgradeFault::MALFORMED,
         "the answer to the WebSocket upgrade has no valid status line: " + Quoted(Line));
    return;
  }
  if (Code == "101") return;
  // Rest may be just "404"; the min keeps substr from starting past its end, which would throw.
  const std::string_view Phrase = Trimmed(Rest.substr(std::min<size_t>(Rest.size(), 4)));
  Fail(TWebSocketUpgradeFault::REFUSED,
       "WebSocket upgrade refused: " + std::string(Code) +
           (Phrase.empty() ? std::string() : " " + Quoted(Phrase)));
}

void TWebSocketAnswerReader::TakeHeader(std::string_view Line) {
  const size_t Colon = Line.find(':');
  const std::string_view Name = Line.substr(0, Colon);
  // A line that continues the one before (obsolete folding) or a name with spaces is not read.
  if (Colon == std::string_view::npos || Name.empty() ||
      std::ranges::any_of(Name, [](char C) { return IsOWS(C); })) {
    Fail(TWebSocketUpgradeFault::MALFORMED,
         "the answer to the WebSocket upgrade has a header line that cannot be read: " +
             Quoted(Line));
    return;
  }
  const std::string_view Value = Trimmed(Line.substr(Colon + 1));
  if (SameLetters(Name, "Upgrade")) {
    // Once seen, a match stays, so a repeated header with another value does not undo it. Upgrade
    // is compared as one value, Connection as a list.
    FUpgradeSeen = FUpgradeSeen || SameLetters(Value, "websocket");
  } else if (SameLetters(Name, "Connection")) {
    FConnectionSeen = FConnectionSeen || ListHolds(Value, "upgrade");
  } else if (SameLetters(Name, "Sec-WebSocket-Accept")) {
    // The flag tells a missing header from an empty one. If the header is repeated, the last value
    // counts.
    FAcceptSeen = true;
    FAccept = Value;
  } else if (SameLetters(Name, "Sec-WebSocket-Protocol")) {
    FProtocolSeen = true;
    FProtocol = Value;
  }
}

void TWebSocketAnswerReader::Finish() {
  using enum TWebSocketUpgradeFault;
  const std::string Answer = "the server's answer to the WebSocket upgrade ";
  // The checks run in this order and the first to fail names the fault.
  if (!FUpgradeSeen) return Fail(NOT_UPGRADED, Answer + "lacks \"Upgrade: websocket\"");
  if (!FConnectionSeen) return Fail(NOT_UPGRADED, Answer + "lacks \"Connection: Upgrade\"");
  if (!FAcceptSeen) return Fail(WRONG_ACCEPT, Answer + "lacks Sec-WebSocket-Accept");
  // Without the test for empty, a failed hash would match an empty header value. Base64 is
  // case-sensitive, so this comparison is exact.
  if (FExpectedAccept.empty() || FAccept != FExpectedAccept)
    return Fail(WRONG_ACCEPT, Answer + "has the Sec-WebSocket-Accept " + Quoted(FAccept) +
                                  ", not " + FExpectedAccept + " for the key sent");
  if (!FProtocolSeen || FProtocol != Subprotocol)
    return Fail(NO_SUBPROTOCOL,
                "the server did not choose the WebSocket subprotocol mqtt (" +
                    (FProtocolSeen ? "it chose " + Quoted(FProtocol) : std::string("none")) + ")");
  FState = DONE;
}

void TWebSocketAnswerReader::FailNotHttp(uint8_t FirstByte) {
  using enum TWebSocketUpgradeFault;
  char Hex[8];
  std::snprintf(Hex, sizeof Hex, "0x%02X", FirstByte);
  const std::string Answer = "the answer to the WebSocket upgrade is not HTTP";
  // A TLS record begins with its content type, 20 to 23; a plain broker's first packets are
  // CONNACK and DISCONNECT.
  if (FirstByte >= 0x14 && FirstByte <= 0x17)
    return Fail(TLS_RECORD, Answer + " but a TLS record: the port expects TLS");
  if (FirstByte == 0x20 || FirstByte == 0xE0)
    return Fail(MQTT_PACKET, Answer + " but an MQTT packet (first byte " + std::string(Hex) +
                                 "): the port speaks MQTT without WebSocket");
  Fail(NOT_HTTP, Answer + " (first byte " + std::string(Hex) + ")");
}

// Reached only while the state is MORE_NEEDED, so an earlier fault is never overwritten.
void TWebSocketAnswerReader::Fail(TWebSocketUpgradeFault Fault, std::string Reason) {
  FState = FAILED;
  FFault = Fault;
  FReason = std::move(Reason);
}

}  // namespace Tarvisk
