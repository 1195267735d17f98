// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "packed/splice.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace zpk {
namespace {

// Sample indices with data, in ascending order of position (ties in order).
std::vector<uint32_t> OrderByPosition(const std::vector<uint32_t>& positions,
                                      const std::vector<uint32_t>& lengths) {
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < positions.size(); ++i)
    if (lengths[i] != 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return positions[a] < positions[b];
  });
  return order;
}

}  // namespace

std::optional<Bytes> ReplaceRegions(ByteView source,
                                    std::span<const Replacement> replacements) {
  uint64_t size = source.size();
  uint64_t cursor = 0;
  for (const Replacement& r : replacements) {
    if (r.offset < cursor || uint64_t(r.offset) + r.cutLength > source.size())
      return std::nullopt;
    cursor = uint64_t(r.offset) + r.cutLength;
    size = size - r.cutLength + r.insert.size();
  }
  Bytes out;
  out.reserve(size);
  cursor = 0;
  for (const Replacement& r : replacements) {
    out.insert(out.end(), source.begin() + cursor, source.begin() + r.offset);
    out.insert(out.end(), r.insert.begin(), r.insert.end());
    cursor = uint64_t(r.offset) + r.cutLength;
  }
  out.insert(out.end(), source.begin() + cursor, source.end());
  return out;
}

std::optional<Skeleton> CutSamples(ByteView module, const SampleTable& table) {
  std::vector<uint32_t> offsets, lengths;
  for (const SampleLocation& sample : table) {
    offsets.push_back(sample.offset);
    lengths.push_back(sample.byteLength);
  }
  std::vector<Replacement> cuts;
  int64_t sizeChange = 0;
  for (uint32_t i : OrderByPosition(offsets, lengths)) {
    cuts.push_back({offsets[i], lengths[i], AsBytes(kPlaceholder)});
    sizeChange += int64_t(kPlaceholder.size()) - lengths[i];
  }
  if (sizeChange < INT32_MIN || sizeChange > INT32_MAX ||
      int64_t(module.size()) + sizeChange > int64_t(UINT32_MAX))
    return std::nullopt;
  std::optional<Bytes> skeleton = ReplaceRegions(module, cuts);
  if (!skeleton) return std::nullopt;
  return Skeleton{std::move(*skeleton), int32_t(sizeChange)};
}

bool RestoreSamples(Bytes& out, FormatHandler& handler, const DecodedTune& tune,
                    std::vector<uint64_t>* placed) {
  ByteView skeleton = tune.skeleton;
  const uint32_t count = uint32_t(tune.samples.size());
  std::vector<uint32_t> positions = tune.offsets;
  if (count != 0 && positions.size() != count) {
    // A tune without stored offsets: the module's own headers say where.
    SampleTable table;
    if (!handler.GetSkeletonSampleTable(skeleton, table) || table.size() < count)
      return false;
    positions.clear();
    for (uint32_t i = 0; i < count; ++i) positions.push_back(table[i].offset);
  }
  std::vector<uint32_t> lengths;
  for (ByteView sample : tune.samples) lengths.push_back(uint32_t(sample.size()));

  // Positions are source offsets: each placeholder lies where its data
  // starts once every sample before it has been put back.
  std::vector<Replacement> inserts;
  std::vector<uint64_t> starts(count, 0);
  uint64_t sourceCursor = 0, skeletonCursor = 0;
  int64_t grown = 0;  // the rebuilt module's size minus the skeleton's so far
  for (uint32_t i : OrderByPosition(positions, lengths)) {
    if (positions[i] < sourceCursor) return false;
    uint64_t at = skeletonCursor + (positions[i] - sourceCursor);
    if (at + kPlaceholder.size() > skeleton.size() ||
        std::memcmp(skeleton.data() + at, kPlaceholder.data(), kPlaceholder.size()) != 0)
      return false;
    inserts.push_back({uint32_t(at), uint32_t(kPlaceholder.size()),
                       tune.samples[i]});
    starts[i] = uint64_t(int64_t(at) + grown);
    grown += int64_t(lengths[i]) - int64_t(kPlaceholder.size());
    sourceCursor = uint64_t(positions[i]) + lengths[i];
    skeletonCursor = at + kPlaceholder.size();
  }
  std::optional<Bytes> rebuilt = ReplaceRegions(skeleton, inserts);
  if (!rebuilt || rebuilt->size() > UINT32_MAX) return false;
  out = std::move(*rebuilt);
  if (placed) *placed = std::move(starts);
  return true;
}

}  // namespace zpk
