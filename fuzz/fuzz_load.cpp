// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// A tracker handler's Load on any bytes (built once per format: the build
// names the handler and its file type).  A load either fails and leaves the
// image empty, or keeps the whole file and a copy of each sample's data from
// where the sample table says it lies.  The skeleton walk, which decoding
// runs on skeletons from packed tunes, is driven with the same bytes.
#include "fuzz_support.h"
#include "module/tracker_handlers.h"

using namespace zpk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input = fuzz::InputBytes(data, size);
  ZPK_FUZZ_HANDLER handler;

  SampleTable skeletonTable;
  handler.GetSkeletonSampleTable(input, skeletonTable);

  ModuleImage image;
  image.type = FileType::ZPK_FUZZ_TYPE;
  if (!handler.Load(input, image)) {
    if (!image.data.empty() || !image.samples.empty()) fuzz::Fault("failed load kept data");
    return 0;
  }
  if (!std::equal(image.data.begin(), image.data.end(), input.begin(), input.end()))
    fuzz::Fault("image is not the file");
  SampleTable table;
  if (!handler.GetSampleTable(input, table) || table.size() != image.sampleCount() ||
      image.table.size() != table.size())
    fuzz::Fault("sample table differs from the loaded samples");
  for (size_t i = 0; i < table.size(); ++i) {
    const SampleRecord& record = image.samples[i];
    ByteView region = input.subspan(table[i].offset, table[i].byteLength);
    if (record.length() != table[i].byteLength ||
        image.table[i].byteLength != table[i].byteLength ||
        !std::equal(region.begin(), region.end(), record.data.begin(), record.data.end()))
      fuzz::Fault("sample data is not the file's region");
  }
  return 0;
}
