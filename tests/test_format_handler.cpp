// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include <gtest/gtest.h>

#include "fixtures.h"
#include "module/format_handler.h"

namespace zpk::test {
namespace {

bool SameImage(const ModuleImage& a, const ModuleImage& b) {
  if (a.type != b.type || a.data != b.data || a.title != b.title ||
      ByteLengthsOf(a) != ByteLengthsOf(b) || a.samples.size() != b.samples.size())
    return false;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const SampleRecord &x = a.samples[i], &y = b.samples[i];
    if (x.data != y.data || x.channels != y.channels || x.bits != y.bits ||
        x.frames != y.frames || x.storedLength != y.storedLength)
      return false;
  }
  return true;
}

// A handed-over file gives the image that a view of it gives, and the image
// keeps that very buffer; a file that does not load is left as it was.
TEST(FormatHandler, LoadFileKeepsTheHandedOverBufferAndGivesTheSameImage) {
  struct Case {
    FileType type;
    Bytes file;
  };
  const Case cases[] = {
      {FileType::ImpulseTracker,
       MakeIt({.samples = {{.frames = 40, .data = Pattern(40, 1)},
                           {.frames = 30, .flags = 3, .data = Pattern(60, 2)}}})},
      {FileType::ScreamTracker3,
       MakeS3m({.instruments = {{.length = 50, .data = Pattern(50, 3)}, {.type = 0}}})},
      {FileType::ExtendedModule,
       MakeXm({.instruments = {{.samples = {{.length = 70}, {.length = 0}}}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    std::unique_ptr<FormatHandler> handler = CreateHandler(c.type);
    ModuleImage viewed, handed;
    viewed.type = handed.type = c.type;
    ASSERT_TRUE(handler->Load(c.file, viewed));
    Bytes file = c.file;
    const std::byte* buffer = file.data();
    ASSERT_TRUE(handler->LoadFile(std::move(file), handed));
    EXPECT_TRUE(SameImage(viewed, handed));
    EXPECT_EQ(handed.data.data(), buffer);

    Bytes cut(c.file.begin(), c.file.begin() + 20);
    ModuleImage failed;
    failed.type = c.type;
    EXPECT_FALSE(handler->LoadFile(std::move(cut), failed));
    EXPECT_EQ(cut.size(), 20u);
    EXPECT_TRUE(failed.data.empty() && failed.samples.empty());
  }
}

}  // namespace
}  // namespace zpk::test
