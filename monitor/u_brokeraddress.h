#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "MQTTOptions.h"

// The broker address as the user gives it, in the address box and the address file: a plain
// address (a host as typed, port 1883, no user, plain TCP) or a URL, mqtt://[user@]host[:port]
// or mqtts://[user@]host[:port]. A password never belongs in it: the monitor asks for one at
// Connect and keeps it in memory only. Pure functions, any thread.

// The broker an address names, or what is wrong with it. Text without "://" is a plain address.
std::variant<Tarvisk::TBrokerURL, std::string> ReadBrokerAddress(std::string_view Address);

// True when the address carries a password: a ':' before its last '@' (after the "://", if
// any). Such text is never stored, logged or used, whatever else is wrong with it.
bool HoldsPassword(std::string_view Address);

// The address with its password cut out: "mqtts://alice@broker" for
// "mqtts://alice:secret@broker"; any other address unchanged.
std::string WithoutPassword(std::string_view Address);

// One account on one broker: scheme, user, host and port. A password belongs to one.
bool SameAccount(const Tarvisk::TBrokerURL& A, const Tarvisk::TBrokerURL& B);

// "alice@broker", as the password dialog names the account.
std::string AccountName(const Tarvisk::TBrokerURL& URL);

// What the monitor connects with whatever the address: MQTT 3.1, its client identifier, its
// will, no keep-alive pings of its own; the host, port, user and TLS switch of URL. TLS verifies
// the chain against the system's store and the host name, and nothing here turns either off.
Tarvisk::TMQTTOptions MonitorOptions(const Tarvisk::TBrokerURL& URL);
