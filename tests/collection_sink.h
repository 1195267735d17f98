// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A sink that keeps the events a run of the collection layer tells, for
// tests to look at.
#pragma once

#include <string>
#include <vector>

#include "zpk/collection.h"

namespace zpk::collection {

class RecordingSink final : public EventSink {
 public:
  void Report(const Event& event) override { events.push_back(event); }
  void WritesInto(const std::string& folder) override { folders.push_back(folder); }

  // The events of topic, in the order told.
  std::vector<Event> Of(Topic topic) const {
    std::vector<Event> found;
    for (const Event& event : events)
      if (event.topic == topic) found.push_back(event);
    return found;
  }
  size_t failures() const {
    size_t count = 0;
    for (const Event& event : events) count += event.severity == Severity::Failure;
    return count;
  }

  std::vector<Event> events;
  std::vector<std::string> folders;
};

}  // namespace zpk::collection
