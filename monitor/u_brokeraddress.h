#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "MQTTOptions.h"

// The broker address as the user gives it, in the address box and the address file: a plain
// address (a host as typed, port 1883, no user, plain TCP) or a URL as the library's parser reads
// it (MQTTOptions.h: mqtt://, mqtts://, ws:// or wss:// with a path, a user, and the parameters
// cafile, cert, key, protocol, id and topic). A password never belongs in it: the monitor asks
// for one at Connect and keeps it in memory only. Pure functions, any thread.

inline constexpr const char* URLTooLong =
    "a URL longer than 255 bytes does not fit the address file";

// True for an address in URL form: one with "://".
bool IsURL(std::string_view Address);

// The broker an address names, or what is wrong with it. A URL longer than the address file
// keeps (MaxBrokerIPLength) is refused whole: cut, it could name another file or filter.
std::variant<Tarvisk::TBrokerURL, std::string> ReadBrokerAddress(std::string_view Address);

// True when the address carries a password: a ':' before the last '@' of its authority (of the
// whole text for a plain address). Such text is never stored, logged or used, whatever else is
// wrong with it.
bool HoldsPassword(std::string_view Address);

// The address with its password cut out: "mqtts://alice@broker" for
// "mqtts://alice:secret@broker"; any other address unchanged.
std::string WithoutPassword(std::string_view Address);

// One account on one broker: scheme, user, host and port, and over a WebSocket its path. A
// password belongs to one.
bool SameAccount(const Tarvisk::TBrokerURL& A, const Tarvisk::TBrokerURL& B);

// "alice@broker", as the password dialog names the account.
std::string AccountName(const Tarvisk::TBrokerURL& URL);

// What the monitor connects with: MQTT 3.1 and the client identifier "Tarvisk" unless URL gives
// its own protocol (3.1, 3.1.1 or 5, whose CONNECT carries no property) or id, the will
// "<identifier> died", no keep-alive pings of its own; the host, port, user, TLS switch,
// transport, WebSocket path and files of URL. TLS verifies the chain against the system's store
// (or URL's cafile) and the host name, under mqtts:// and wss:// alike, and nothing here turns
// either off.
Tarvisk::TMQTTOptions MonitorOptions(const Tarvisk::TBrokerURL& URL);

// The filters the monitor subscribes to, in order: URL's topics, or "#" when it gives none.
std::vector<std::string> MonitorTopics(const Tarvisk::TBrokerURL& URL);
