#pragma once

// What other programs find the monitor's window by and where they click it: the tests, and the
// scripts that drive the real window. scripts/lib.sh reads this file, so each value stays a
// literal on the line that names it.

// A control's place inside the window, in pixels.
struct TControlPlace {
  int Left;
  int Top;
  int Width;
  int Height;

  constexpr int CentreX() const { return Left + Width / 2; }
  constexpr int CentreY() const { return Top + Height / 2; }
};

inline constexpr const char* WindowCaption = "Tarvisk v 2021-10-03";
// The password dialog's caption begins so, and names the account after it.
inline constexpr const char* PasswordCaptionStart = "Tarvisk: password for ";

inline constexpr TControlPlace ConnectPlace = {8, 482, 80, 31};
inline constexpr TControlPlace DisconnectPlace = {96, 482, 79, 31};
inline constexpr TControlPlace BrokerIPPlace = {192, 488, 138, 25};
inline constexpr TControlPlace SetBrokerIPPlace = {288, 472, 40, 14};
inline constexpr TControlPlace NewLogFilePlace = {432, 472, 40, 14};
