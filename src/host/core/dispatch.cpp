#include "host/core/dispatch.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace host {
namespace {

// A number from text: leading and trailing blanks allowed, nothing else.
bool ParseNumber(const std::string& text, double& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  if (end == begin || errno == ERANGE) return false;
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0' || !std::isfinite(value)) return false;
  out = value;
  return true;
}

bool ToDouble(const Variant& value, double& out) {
  if (std::holds_alternative<std::monostate>(value)) {
    out = 0.0;
  } else if (const bool* b = std::get_if<bool>(&value)) {
    out = *b ? -1.0 : 0.0;
  } else if (const std::int16_t* i16 = std::get_if<std::int16_t>(&value)) {
    out = *i16;
  } else if (const std::int32_t* i32 = std::get_if<std::int32_t>(&value)) {
    out = *i32;
  } else if (const double* d = std::get_if<double>(&value)) {
    if (!std::isfinite(*d)) return false;
    out = *d;
  } else {
    return ParseNumber(std::get<std::string>(value), out);
  }
  return true;
}

}  // namespace

bool ToInt16(const Variant& value, std::int16_t& out) {
  double number = 0.0;
  if (!ToDouble(value, number)) return false;
  const double rounded = std::nearbyint(number);  // default mode: halves to even
  if (rounded < -32768.0 || rounded > 32767.0) return false;
  out = static_cast<std::int16_t>(rounded);
  return true;
}

bool ToSingle(const Variant& value, float& out) {
  double number = 0.0;
  if (!ToDouble(value, number)) return false;
  if (std::fabs(number) > static_cast<double>(std::numeric_limits<float>::max())) return false;
  out = static_cast<float>(number);
  return true;
}

}  // namespace host
