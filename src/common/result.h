// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A value, or the reason there is none: how the core returns failures that
// callers must be able to tell apart.
#pragma once

#include <optional>
#include <utility>

namespace zpk {

// The failure a Result is made from: `return Failure{error};`.
template <typename E>
struct Failure {
  E error;
};

template <typename T, typename E>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Failure<E> failure) : error_(std::move(failure.error)) {}

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

  // Why there is no value; a default E when there is one.
  const E& error() const { return error_; }

  // The value alone, dropping the reason, for callers that need only whether
  // it worked.
  operator std::optional<T>() && { return std::move(value_); }

 private:
  std::optional<T> value_;
  E error_{};
};

// A call that gives nothing but may fail: success is `return {};`.
template <typename E>
class Result<void, E> {
 public:
  Result() = default;
  Result(Failure<E> failure) : failed_(true), error_(std::move(failure.error)) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return !failed_; }

  // Why it failed; a default E when it did not.
  const E& error() const { return error_; }

 private:
  bool failed_ = false;
  E error_{};
};

}  // namespace zpk
