#pragma once

// Late-bound access to a hosted control: properties by dispatch identifier,
// values as variants, events by their position in the control's event set.
// Shared with the controls a host may create; it depends on nothing else.

#include <cstdint>
#include <string>
#include <variant>

namespace host {

// Empty, Boolean, 16-bit integer, 32-bit integer, double, text.
using Variant = std::variant<std::monostate, bool, std::int16_t, std::int32_t, double, std::string>;

using DispId = std::int32_t;

class DispatchObject {
 public:
  virtual ~DispatchObject() = default;
  // False when the control refuses (unknown identifier, unacceptable value).
  [[nodiscard]] virtual bool PutProperty(DispId id, const Variant& value) = 0;
  [[nodiscard]] virtual bool GetProperty(DispId id, Variant& value) = 0;
};

// Where a control raises its events; `index` counts from 0 in its event set.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void FireEvent(int index) = 0;
};

// Conversions with the rules of the control's automation world: Boolean
// True is -1, Empty is 0, text is read as a number, doubles round half to
// even. False when the value does not convert or is out of range.
[[nodiscard]] bool ToInt16(const Variant& value, std::int16_t& out);
[[nodiscard]] bool ToSingle(const Variant& value, float& out);

}  // namespace host
