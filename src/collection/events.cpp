// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "collection/events.h"

namespace zpk::collection {

EventSink::~EventSink() = default;
void EventSink::StartProgress(uint64_t, uint64_t) {}
void EventSink::Advance(uint64_t, std::string_view) {}
void EventSink::EndProgress() {}
void EventSink::WritesInto(const std::string&) {}

namespace {
Cause Of(Cause::Kind kind, uint8_t code) {
  Cause cause;
  cause.kind = kind;
  cause.code = code;
  return cause;
}
}  // namespace

Cause CauseOfSystem(int error) {
  Cause cause = Of(Cause::Kind::System, 0);
  cause.systemError = error;
  return cause;
}

Cause CauseOf(const FileError& error) {
  Cause cause = Of(Cause::Kind::File, uint8_t(error.reason));
  cause.systemError = error.error;
  return cause;
}
FileError FileErrorOf(const Cause& cause) {
  return {FileError::Reason(cause.code), cause.systemError};
}

Cause CauseOf(const LibraryError& error) {
  Cause cause = Of(Cause::Kind::Library, uint8_t(error.reason));
  cause.fileCode = uint8_t(error.file.reason);
  cause.systemError = error.file.error;
  cause.first = error.entry;
  return cause;
}
LibraryError LibraryErrorOf(const Cause& cause) {
  LibraryError error;
  error.reason = LibraryError::Reason(cause.code);
  error.file = {FileError::Reason(cause.fileCode), cause.systemError};
  error.entry = uint32_t(cause.first);
  return error;
}

Cause CauseOf(const LibraryDamage& damage) {
  Cause cause = Of(Cause::Kind::LibraryDamage, 0);
  cause.first = damage.firstEntry;
  cause.second = damage.declaredCount;
  cause.third = damage.offset;
  return cause;
}
LibraryDamage LibraryDamageOf(const Cause& cause) {
  return {uint32_t(cause.first), uint32_t(cause.second), cause.third};
}

Cause CauseOf(const TuneError& error) {
  Cause cause = Of(Cause::Kind::Tune, uint8_t(error.reason));
  cause.first = error.version;
  cause.second = error.revision;
  return cause;
}
TuneError TuneErrorOf(const Cause& cause) {
  return {TuneError::Reason(cause.code), uint8_t(cause.first), uint8_t(cause.second)};
}

Cause CauseOf(const DecodeError& error) {
  Cause cause = Of(Cause::Kind::Decode, uint8_t(error.reason));
  cause.first = error.sample;
  cause.second = error.entry;
  cause.third = error.scrambled;
  return cause;
}
DecodeError DecodeErrorOf(const Cause& cause) {
  return {DecodeError::Reason(cause.code), uint32_t(cause.first), uint32_t(cause.second),
          cause.third != 0};
}

Cause CauseOf(const CatalogueError& error) {
  Cause cause = Of(Cause::Kind::Catalogue, uint8_t(error.reason));
  cause.path = error.path;
  cause.text = error.message;
  cause.first = uint64_t(error.number);
  cause.systemError = error.error;
  return cause;
}
CatalogueError CatalogueErrorOf(const Cause& cause) {
  return {CatalogueError::Reason(cause.code), cause.path, cause.text, int64_t(cause.first),
          cause.systemError};
}

Cause CauseOf(const RowProblem& problem) {
  Cause cause = Of(Cause::Kind::Rows, uint8_t(problem.kind));
  cause.text = problem.table;
  cause.detail = problem.key;
  if (problem.path) {
    cause.path = *problem.path;
    cause.second = 1;
  }
  cause.first = problem.count;
  return cause;
}
RowProblem RowProblemOf(const Cause& cause) {
  RowProblem problem;
  problem.kind = RowProblem::Kind(cause.code);
  problem.table = cause.text;
  problem.key = cause.detail;
  if (cause.second == 1) problem.path = cause.path;
  problem.count = cause.first;
  return problem;
}

Cause CauseOf(const StoreFailure& failure) {
  Cause cause = Of(Cause::Kind::Store, uint8_t(failure.reason));
  cause.path = failure.path;
  cause.fileCode = uint8_t(failure.file.reason);
  cause.first = uint64_t(failure.file.error);
  cause.systemError = failure.error;
  return cause;
}
StoreFailure StoreFailureOf(const Cause& cause) {
  StoreFailure failure;
  failure.reason = StoreFailure::Reason(cause.code);
  failure.path = cause.path;
  failure.file = {FileError::Reason(cause.fileCode), int(cause.first)};
  failure.error = cause.systemError;
  return failure;
}

Cause CauseOf(ModRefusal refusal) { return Of(Cause::Kind::ModRefusal, uint8_t(refusal)); }
ModRefusal ModRefusalOf(const Cause& cause) { return ModRefusal(cause.code); }

Cause CauseOf(const CraftedName& crafted) {
  Cause cause = Of(Cause::Kind::CraftedName, uint8_t(crafted.what));
  cause.path = crafted.name;
  return cause;
}
CraftedName CraftedNameOf(const Cause& cause) {
  return {CraftedName::What(cause.code), cause.path};
}

}  // namespace zpk::collection
