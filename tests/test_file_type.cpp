#include <gtest/gtest.h>

#include "module/format_handler.h"
#include "module/tracker_handlers.h"

namespace zpk {
namespace {

struct PathCase {
  const char* path;
  FileType type;
};

TEST(GetFileType, ClassifiesByTheLastExtensionIgnoringCase) {
  const PathCase cases[] = {
      {"song.it", FileType::ImpulseTracker},     {"SONG.IT", FileType::ImpulseTracker},
      {"song.iT", FileType::ImpulseTracker},     {"song.xm", FileType::ExtendedModule},
      {"song.s3m", FileType::ScreamTracker3},    {"song.mod", FileType::Mod},
      {"song.zpk", FileType::PackedTune},        {"song.ZPK", FileType::PackedTune},
      {"song.zqm", FileType::PackedTune},        {"song.ZqM", FileType::PackedTune},
      {"song", FileType::Unknown},               {"song.", FileType::Unknown},
      {"dir.it/song", FileType::Unknown},        {"song.xxx", FileType::Unknown},
      {"song.XXX", FileType::Unknown},           {"song.it.bak", FileType::Unknown},
      {"song.bak.it", FileType::ImpulseTracker}, {"song.its", FileType::Unknown},
      {".S3M", FileType::ScreamTracker3},        {"", FileType::Unknown},
  };
  for (const PathCase& c : cases) EXPECT_EQ(GetFileType(c.path), c.type) << c.path;
}

TEST(CreateHandler, MakesTheHandlerOfEachType) {
  EXPECT_NE(CreateHandler(FileType::ImpulseTracker), nullptr);
  EXPECT_NE(CreateHandler(FileType::ExtendedModule), nullptr);
  EXPECT_NE(CreateHandler(FileType::ScreamTracker3), nullptr);
  EXPECT_NE(dynamic_cast<ModHandler*>(CreateHandler(FileType::Mod).get()), nullptr);
  EXPECT_EQ(CreateHandler(FileType::Reserved), nullptr);
  EXPECT_EQ(CreateHandler(FileType::Unknown), nullptr);
  EXPECT_EQ(CreateHandler(FileType(200)), nullptr);
  EXPECT_EQ(CreateHandler(FileType::PackedTune), nullptr) << "the factory knows trackers only";
  EXPECT_EQ(CreateHandler(FileType::PackedTuneAlt), nullptr);
}

TEST(FileTypeTables, ExtensionsAndDescriptions) {
  EXPECT_EQ(ExtensionOf(FileType::ImpulseTracker), ".IT");
  EXPECT_EQ(ExtensionOf(FileType::ScreamTracker3), ".S3M");
  EXPECT_EQ(ExtensionOf(FileType::PackedTuneAlt), ".ZQM");
  EXPECT_EQ(ExtensionOf(FileType::Unknown), "XXX");
  EXPECT_EQ(DescriptionOf(FileType::ExtendedModule), "Fast Tracker Module");
}

}  // namespace
}  // namespace zpk
