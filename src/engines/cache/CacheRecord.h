// The JSON text of a key/value cache record. It is JsonValue's compact text
// except that a whole number beyond 32 bits (kept as a double, as the parser
// reads one) is written as an integer, so that 64-bit sizes survive.
#pragma once

#include <cstdint>
#include <string>

#include "core/JsonValue.h"

std::string SerializeCacheRecord(const JsonValue& value);
// A number member as a 64-bit integer; 0 when missing or not a number.
int64_t CacheRecordNumber(const JsonValue& value);
// A JSON value for a 64-bit integer: an integer when it fits 32 bits.
JsonValue CacheRecordInt64(int64_t value);
