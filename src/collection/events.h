// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The events a run tells its sink (zpk/collection.h), and the core's typed
// reasons as an event's Cause.
#pragma once

#include <string>

#include "collection/catalogue.h"
#include "collection/store.h"
#include "common/input_file.h"
#include "convert/codec.h"
#include "library/library_file.h"
#include "module/tracker_handlers.h"
#include "packed/packed_tune.h"
#include "zpk/collection.h"

namespace zpk::collection {

Cause CauseOfSystem(int error);
Cause CauseOf(const FileError& error);
Cause CauseOf(const LibraryError& error);
Cause CauseOf(const LibraryDamage& damage);
Cause CauseOf(const TuneError& error);
Cause CauseOf(const DecodeError& error);
Cause CauseOf(const CatalogueError& error);
Cause CauseOf(const RowProblem& problem);
Cause CauseOf(const StoreFailure& failure);
Cause CauseOf(ModRefusal refusal);
Cause CauseOf(const CraftedName& crafted);

// The typed reason back from a Cause of its kind (for the program that
// words it).
FileError FileErrorOf(const Cause& cause);
LibraryError LibraryErrorOf(const Cause& cause);
LibraryDamage LibraryDamageOf(const Cause& cause);
TuneError TuneErrorOf(const Cause& cause);
DecodeError DecodeErrorOf(const Cause& cause);
CatalogueError CatalogueErrorOf(const Cause& cause);
RowProblem RowProblemOf(const Cause& cause);
StoreFailure StoreFailureOf(const Cause& cause);
ModRefusal ModRefusalOf(const Cause& cause);
CraftedName CraftedNameOf(const Cause& cause);

// Events as runs make them.
inline Event FailureEvent(Topic topic, std::string path, Cause cause = {}) {
  Event event;
  event.severity = Severity::Failure;
  event.topic = topic;
  event.path = std::move(path);
  event.cause = std::move(cause);
  return event;
}
inline Event NoteEvent(Topic topic, std::string path, Cause cause = {}) {
  Event event = FailureEvent(topic, std::move(path), std::move(cause));
  event.severity = Severity::Note;
  return event;
}
inline Event DetailEvent(Topic topic, std::string path, Cause cause = {}) {
  Event event = FailureEvent(topic, std::move(path), std::move(cause));
  event.severity = Severity::Detail;
  return event;
}

// A sink that counts the failures told through it and passes every event
// on: what a run's result reports as its failures.
class CountingSink final : public EventSink {
 public:
  explicit CountingSink(EventSink& next) : next_(next) {}
  void Report(const Event& event) override {
    if (event.severity == Severity::Failure) ++failures_;
    next_.Report(event);
  }
  void StartProgress(uint64_t files, uint64_t bytes) override { next_.StartProgress(files, bytes); }
  void Advance(uint64_t bytes, std::string_view path) override { next_.Advance(bytes, path); }
  void EndProgress() override { next_.EndProgress(); }
  void WritesInto(const std::string& folder) override { next_.WritesInto(folder); }
  uint64_t failures() const { return failures_; }

 private:
  EventSink& next_;
  uint64_t failures_ = 0;
};

}  // namespace zpk::collection
