#include "u_eventlog.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <cassert>
#include <cstdio>

#include "u_main.h"
#include "u_timestamp.h"

std::string EventFileName;

namespace {

bool IsControlByte(unsigned char Byte) {
  return Byte < 0x20 || Byte == 0x7F;
}

std::string EscapeControlBytes(std::string_view Text) {
  std::string Escaped;
  Escaped.reserve(Text.size());
  for (const char C : Text) {
    const auto Byte = static_cast<unsigned char>(C);
    if (IsControlByte(Byte)) {
      char Code[5];
      std::snprintf(Code, sizeof Code, "\\x%02X", Byte);
      Escaped += Code;
    } else {
      Escaped += C;
    }
  }
  return Escaped;
}

std::string FileLine(const std::string& Text) {
  std::string Line = DateTimeStampMs() + "  ";
  assert(Line.size() == EventLineStampLength);
  return Line += Text;
}

// What both outputs show of a message.
std::string EventText(std::string_view Message) {
  return EscapeControlBytes(Message.substr(0, MaxMessageLength));
}

}  // namespace

void LogEvent(std::string_view Message) {
  assert(FrmMain != nullptr);
  const std::string Text = EventText(Message);
  WriteLine(EventFileName, wmAPPEND, FileLine(Text));
  // Bytes go to the file as received; the window can only show text, so invalid UTF-8 is replaced.
  FrmMain->Memo->appendPlainText(QString::fromUtf8(TimeStampMs() + ": " + Text));
  FrmMain->Memo->moveCursor(QTextCursor::End);
}

void TEventFileWriter::Log(std::string_view Message) {
  if (!FFile) FFile.emplace(EventFileName, wmAPPEND);
  FFile->Add(FileLine(EventText(Message)));
}

void TEventFileWriter::Close() {
  if (FFile) FFile->Close();
}

void NewLogFile() {
  assert(FrmMain != nullptr);
  const std::string Stamp = LogFileStamp();
  FrmMain->TbxLogFileName->setText(QString::fromStdString(Stamp));
  EventFileName = Stamp + ".event";
}
