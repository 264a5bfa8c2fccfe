/*
 * Converts between JavaScript values and C++ types, and turns C++ exceptions into JavaScript
 * errors. Arrays are copied in both directions, so neither side keeps a pointer into the other's
 * memory. An entry's body runs inside passThrough or catchAll, which both take their text from
 * errorText but differ in what happens to host errors.
 */
#include "addon/conventions.h"

#include <cstring>
#include <new>
#include <stdexcept>

namespace quorvex::addon {

uint32_t toUint32(const Napi::Value& value) { return value.As<Napi::Number>().Uint32Value(); }

// Node-API wraps finite numbers outside the range to their low 32 bits, so 4294967297 arrives as
// 1; NaN and the infinities become 0.
int32_t toInt32(const Napi::Value& value) { return value.As<Napi::Number>().Int32Value(); }

double toDouble(const Napi::Value& value) { return value.As<Napi::Number>().DoubleValue(); }

bool toBool(const Napi::Value& value) { return value.As<Napi::Boolean>().Value(); }

std::string toUtf8(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }

SignalVector toSignalVector(const Napi::Value& value) {
  napi_env env = value.Env();
  napi_typedarray_type type;
  size_t length = 0;
  void* data = nullptr;
  napi_status status =
      napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  NAPI_THROW_IF_FAILED(env, status, SignalVector());
  // Reading another element type as doubles would misread it and, for the
  // narrower types, run past the array's own bytes.
  if (type != napi_float64_array) {
    throw Napi::TypeError::New(env, "Argument muss ein Float64Array sein");
  }
  SignalVector out(length);
  // length counts elements, not bytes. An empty array may come with a null pointer, so the copy is
  // skipped.
  if (length > 0) std::memcpy(out.data(), data, length * sizeof(double));
  return out;
}

// A string, null or undefined in this position counts as not given; NaN is a number and is passed
// on.
std::optional<double> optionalNumber(const Napi::CallbackInfo& info, size_t position) {
  if (info.Length() <= position || !info[position].IsNumber()) return std::nullopt;
  return toDouble(info[position]);
}

// There is no truthiness here: 0 gives nullopt, not false.
std::optional<bool> optionalBoolean(const Napi::CallbackInfo& info, size_t position) {
  if (info.Length() <= position || !info[position].IsBoolean()) return std::nullopt;
  return toBool(info[position]);
}

// Accepts every element type; toSignalVector is what insists on Float64Array.
bool hasTypedArray(const Napi::CallbackInfo& info, size_t position) {
  return info.Length() > position && info[position].IsTypedArray();
}

Napi::Float64Array toFloat64Array(Napi::Env env, const SignalVector& values) {
  const size_t n = values.size();
  Napi::ArrayBuffer buffer = Napi::ArrayBuffer::New(env, n * sizeof(double));
  Napi::Float64Array array = Napi::Float64Array::New(env, n, buffer, 0);
  if (n > 0) std::memcpy(buffer.Data(), values.data(), n * sizeof(double));
  return array;
}

// Rethrows to sort the exception by type, so error must not be null. The specific handlers have to
// precede std::exception, a base class that would otherwise take them all.
std::string errorText(const std::exception_ptr& error, MemoryText memory) {
  try {
    std::rethrow_exception(error);
  } catch (const Napi::Error& e) {
    return e.Message();
  } catch (const std::bad_alloc& e) {
    return memory == MemoryText::Module ? kOutOfMemory : e.what();
  } catch (const std::length_error& e) {
    return memory == MemoryText::Module ? kOutOfMemory : e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unbekannter Fehler";
  }
}

Napi::Value passThrough(const Napi::CallbackInfo& info,
                        Napi::Value (*body)(const Napi::CallbackInfo&)) {
  try {
    return body(info);
  } catch (const Napi::Error&) {
    throw;  // node-addon-api's call wrapper throws it to JS unchanged
  } catch (...) {
    throw Napi::Error::New(info.Env(), errorText(std::current_exception()));
  }
}

// A TypeError raised by the body loses its type here and arrives as a plain Error with the same
// message.
Napi::Value catchAll(const Napi::CallbackInfo& info,
                     Napi::Value (*body)(const Napi::CallbackInfo&)) {
  Napi::Env env = info.Env();
  std::string text;
  try {
    return body(info);
  } catch (...) {
    text = errorText(std::current_exception(), MemoryText::Library);
  }
  // This leaves a JavaScript exception pending rather than throwing in C++, so the null returned
  // below is not seen by the caller.
  Napi::Error::New(env, text).ThrowAsJavaScriptException();
  return env.Null();
}

}  // namespace quorvex::addon
