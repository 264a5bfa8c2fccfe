#pragma once

// How every exported function reads its arguments, hands arrays back and
// reports failures. Conversions go straight to the host: a failed call raises
// Napi::Error built from the host's last-error information (a TypeError for
// the "number/string/boolean/object expected" statuses), so the first bad
// argument, read in position order, decides the error.

#include <napi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "dsp/signal_vector.h"

namespace quorvex::addon {

// Text for memory exhaustion and the standard library's length errors.
inline constexpr const char* kOutOfMemory = "Nicht genug Arbeitsspeicher";

// The one way a failure becomes the module's text: a host error's own
// message, memory exhaustion as kOutOfMemory (or, for the entries whose
// texts have always been the library's, its what()), any other exception's
// what(), and "unbekannter Fehler" for anything else thrown.
enum class MemoryText { Module, Library };
std::string errorText(const std::exception_ptr& error, MemoryText memory = MemoryText::Module);

uint32_t toUint32(const Napi::Value& value);
int32_t toInt32(const Napi::Value& value);
double toDouble(const Napi::Value& value);
bool toBool(const Napi::Value& value);
std::string toUtf8(const Napi::Value& value);

// Array input: one block copy of a Float64Array (from its own first element,
// whatever its byte offset). A value that is not a typed array fails in the
// host (an Error); a typed array of another element type is a TypeError.
SignalVector toSignalVector(const Napi::Value& value);

// Optional arguments: looked at only when the call passed more than
// `position` arguments, and used only when the JS type fits.
std::optional<double> optionalNumber(const Napi::CallbackInfo& info, size_t position);
std::optional<bool> optionalBoolean(const Napi::CallbackInfo& info, size_t position);
bool hasTypedArray(const Napi::CallbackInfo& info, size_t position);

// Array output: a new Float64Array over its own ArrayBuffer, one block copy.
Napi::Float64Array toFloat64Array(Napi::Env env, const SignalVector& values);

// Synchronous error forms, one wrapper each.
// Pass-through: host errors reach JS unchanged; any other exception becomes
// an Error with its text (memory exhaustion with kOutOfMemory).
Napi::Value passThrough(const Napi::CallbackInfo& info,
                        Napi::Value (*body)(const Napi::CallbackInfo&));
// Catch-all: every exception, host errors included, becomes a new plain Error
// carrying the exception's text.
Napi::Value catchAll(const Napi::CallbackInfo& info,
                     Napi::Value (*body)(const Napi::CallbackInfo&));

}  // namespace quorvex::addon
