#pragma once

namespace Tarvisk {

// The root of the system's classes: what an event's Sender points at.
class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

}  // namespace Tarvisk
