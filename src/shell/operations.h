// The operations the page may call by name. Each takes the JSON array of
// the call's arguments and answers a JSON result or an error. Typed
// bindings convert and check the arguments, so an operation written as an
// ordinary member function never sees malformed input.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/text.h"

namespace tandemoor {

// Results keep their keys in the order they were built with (see ToJSON).
using OperationFn = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args)>;

// What the bridge sends back for one call: an HTTP status and the JSON body
// (the result, or {"error": text}).
struct CallOutcome {
  int status = 200;
  nlohmann::ordered_json body;
};

// JSON type name as shown in argument errors ("string", "number", ...).
std::string JSONTypeName(const nlohmann::json& j);

namespace opdetail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsStdFunction : std::false_type {};
template <class S>
struct IsStdFunction<std::function<S>> : std::true_type {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

// Converts one JSON value to T, strictly: a string is only a string, a
// truth value only a boolean, an integer only a whole number in range.
template <class T>
Result<T> FromJSON(const nlohmann::json& j) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return j;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return Fail("expected a string, got " + JSONTypeName(j));
    return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return Fail("expected a boolean, got " + JSONTypeName(j));
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_number_integer()) {
      if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return Fail("number out of range");
        return static_cast<T>(v);
      }
      auto v = j.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return Fail("number out of range");
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
          return Fail("number out of range");
      } else {
        if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<T>::max()))
          return Fail("number out of range");
      }
      return static_cast<T>(v);
    }
    if (j.is_number_float()) {
      // Script numbers have no integer type; 3.0 is still 3.
      double d = j.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d)
        return Fail("expected a whole number, got " + j.dump());
      if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
          d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0)
        return Fail("number out of range");
      return static_cast<T>(d);
    }
    return Fail("expected a number, got " + JSONTypeName(j));
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return Fail("expected a number, got " + JSONTypeName(j));
    return static_cast<T>(j.get<double>());
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto v = FromJSON<typename T::value_type>(j);
    if (!v) return std::unexpected(v.error());
    return T{std::move(*v)};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return Fail("expected an array, got " + JSONTypeName(j));
    T out;
    out.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      auto v = FromJSON<typename T::value_type>(j[i]);
      if (!v) return Fail(Strf("item %zu", i), v.error());
      out.push_back(std::move(*v));
    }
    return out;
  } else {
    // Records with their own from_json.
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }
}

// A result with its own ordered form (a record, or a list of them) keeps
// its keys in that order; any other is plain json, its keys sorted.
template <class R>
Result<nlohmann::ordered_json> ToJSON(R&& r) {
  try {
    if constexpr (std::is_constructible_v<nlohmann::ordered_json, R&&>) {
      return nlohmann::ordered_json(std::forward<R>(r));
    } else {
      return nlohmann::ordered_json(nlohmann::json(std::forward<R>(r)));
    }
  } catch (const std::exception& e) {
    return Fail(Strf("encode result: %s", e.what()));
  }
}

// Turns whatever the bound function returns (Result<T>, Status, a plain
// value or nothing) into the call's JSON result.
template <class F, class... A>
Result<nlohmann::ordered_json> InvokeToJSON(F&& f, A&&... args) {
  using R = std::invoke_result_t<F, A...>;
  if constexpr (std::is_void_v<R>) {
    std::invoke(std::forward<F>(f), std::forward<A>(args)...);
    return nlohmann::ordered_json(nullptr);
  } else if constexpr (IsResult<std::decay_t<R>>::value) {
    auto r = std::invoke(std::forward<F>(f), std::forward<A>(args)...);
    if (!r) return std::unexpected(std::move(r.error()));
    if constexpr (std::is_void_v<typename std::decay_t<R>::value_type>) {
      return nlohmann::ordered_json(nullptr);
    } else {
      return ToJSON(std::move(*r));
    }
  } else {
    return ToJSON(std::invoke(std::forward<F>(f), std::forward<A>(args)...));
  }
}

// How many arguments a call must send: trailing optional arguments may be
// left out (they read as null), so an operation grows an optional argument
// without changing how its older calls are answered.
template <class... Args>
constexpr size_t RequiredArgs() {
  constexpr bool optional[] = {IsOptional<std::decay_t<Args>>::value..., false};
  size_t n = sizeof...(Args);
  while (n > 0 && optional[n - 1]) --n;
  return n;
}

// Converts every argument, then calls; the first bad argument is reported
// by its 1-based position.
template <class... Args, class F, size_t... I>
Result<nlohmann::ordered_json> CallTyped(const F& f, const nlohmann::json& args, bool& badArgs,
                                 std::index_sequence<I...>) {
  std::tuple<std::optional<std::decay_t<Args>>...> vals;
  std::optional<Error> err;
  [[maybe_unused]] auto convert = [&]<size_t K>(std::integral_constant<size_t, K>) {
    if (err) return;
    using T = std::decay_t<std::tuple_element_t<K, std::tuple<Args...>>>;
    static const nlohmann::json kLeftOut;
    auto v = FromJSON<T>(K < args.size() ? args[K] : kLeftOut);
    if (!v) {
      err = Error::Wrap(Strf("argument %zu", K + 1), v.error());
      return;
    }
    std::get<K>(vals).emplace(std::move(*v));
  };
  (convert(std::integral_constant<size_t, I>{}), ...);
  if (err) {
    badArgs = true;
    return std::unexpected(std::move(*err));
  }
  return InvokeToJSON(f, std::move(*std::get<I>(vals))...);
}

}  // namespace opdetail

class Operations {
 public:
  // Internal form: sets badArgs when the arguments, not the operation,
  // were at fault.
  using Entry = std::function<Result<nlohmann::ordered_json>(const nlohmann::json& args, bool& badArgs)>;

  // Registers a raw operation; it receives the argument array as sent.
  void Add(const std::string& name, OperationFn fn);

  // Registers a typed function: Bind("GetPref", fn) with fn taking
  // (std::string) and returning Result<std::string>, say.
  template <class R, class... Args>
  void Bind(const std::string& name, std::function<R(Args...)> fn) {
    AddEntry(name, [name, fn = std::move(fn)](const nlohmann::json& args, bool& badArgs)
                       -> Result<nlohmann::ordered_json> {
      constexpr size_t kMin = opdetail::RequiredArgs<Args...>();
      constexpr size_t kMax = sizeof...(Args);
      if (!args.is_array() || args.size() < kMin || args.size() > kMax) {
        badArgs = true;
        size_t got = args.is_array() ? args.size() : 0;
        if constexpr (kMin == kMax)
          return Fail(Strf("%s: expected %zu argument%s, got %zu", name.c_str(), kMax, kMax == 1 ? "" : "s", got));
        else
          return Fail(Strf("%s: expected %zu to %zu arguments, got %zu", name.c_str(), kMin, kMax, got));
      }
      auto r = opdetail::CallTyped<Args...>(fn, args, badArgs,
                                            std::index_sequence_for<Args...>{});
      if (!r && badArgs) return Fail(name, r.error());
      return r;
    });
  }

  // Any other callable with a fixed signature (a lambda, say).
  template <class F>
    requires(!opdetail::IsStdFunction<std::decay_t<F>>::value)
  void Bind(const std::string& name, F&& f) {
    Bind(name, std::function(std::forward<F>(f)));
  }

  // Registers a member function of `obj` (which must outlive the registry).
  template <class C, class R, class... Args>
  void Bind(const std::string& name, C* obj, R (C::*method)(Args...)) {
    Bind(name, std::function<R(Args...)>(
                   [obj, method](Args... a) -> R { return (obj->*method)(std::forward<Args>(a)...); }));
  }
  template <class C, class R, class... Args>
  void Bind(const std::string& name, const C* obj, R (C::*method)(Args...) const) {
    Bind(name, std::function<R(Args...)>(
                   [obj, method](Args... a) -> R { return (obj->*method)(std::forward<Args>(a)...); }));
  }

  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;

  // Runs one call. `body` is the request body as received: it must be a
  // JSON array. Never throws.
  CallOutcome Invoke(const std::string& name, std::string_view body) const;
  // The same with the arguments already parsed.
  CallOutcome InvokeJSON(const std::string& name, const nlohmann::json& args) const;

 private:
  void AddEntry(const std::string& name, Entry e);

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> ops_;
};

}  // namespace tandemoor
