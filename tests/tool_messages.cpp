// The tool's text for the core's failure reasons.
#include <gtest/gtest.h>

#include <cerrno>

#include "messages.h"

namespace zpk {
namespace {

TEST(Messages, FileReasonsReadAsTheirText) {
  EXPECT_EQ(DescribeFileError({FileError::Reason::NotRegular, 0}), "not a regular file");
  EXPECT_EQ(DescribeFileError({FileError::Reason::CannotOpen, ELOOP}),
            "Too many levels of symbolic links");
  EXPECT_EQ(DescribeFileError({FileError::Reason::CannotOpen, ENOENT}),
            "No such file or directory");
  EXPECT_EQ(DescribeFileError({FileError::Reason::TooLarge, 0}), "too large to read");
  EXPECT_EQ(DescribeFileError({FileError::Reason::CannotRead, 0}),
            "it changed while it was read");
}

TEST(Messages, LibraryReasonsReadAsTheirText) {
  using Reason = LibraryError::Reason;
  EXPECT_EQ(DescribeLibraryError({Reason::DamagedTail, {}, 7}),
            "the library is damaged from entry 7 on");
  EXPECT_EQ(DescribeLibraryError({Reason::DamagedEntry, {}, 12}), "library entry 12 is damaged");
  EXPECT_EQ(DescribeLibraryError({Reason::NotLibrary}), "not a readable library file");
  EXPECT_EQ(DescribeLibraryError({Reason::CannotWrite, {FileError::Reason::CannotOpen, ENOSPC}}),
            "No space left on device");
  EXPECT_EQ(DescribeLibraryDamage({12, 20, 5126773}),
            "damaged from entry 12 on (byte 5126773): only 12 of its 20 entries can be read");
}

TEST(Messages, DecodeReasonsReadAsTheirText) {
  using Reason = DecodeError::Reason;
  EXPECT_EQ(DescribeDecodeError({Reason::SignatureMismatch, 3, 17, true}),
            "sample 3 (library entry 17) does not match its library entry: "
            "wrong or missing password");
  EXPECT_EQ(DescribeDecodeError({Reason::SignatureMismatch, 0, 2, false}),
            "sample 0 (library entry 2) does not match its library entry: "
            "the library does not belong to the tune");
  EXPECT_EQ(DescribeDecodeError({Reason::MissingEntry, 1, 9}),
            "sample 1 (library entry 9): the library has no such entry");
}

TEST(Messages, TuneReasonsReadAsTheirText) {
  using Reason = TuneError::Reason;
  EXPECT_EQ(DescribeTuneError({Reason::Truncated}), "not a packed tune: shorter than its header");
  EXPECT_EQ(DescribeTuneError({Reason::NotTune}), "not a packed tune");
  EXPECT_EQ(DescribeTuneError({Reason::NewerLayout, 2, 0}),
            "a packed tune of a newer layout (version 2 revision 0)");
  EXPECT_EQ(DescribeTuneError({Reason::Damaged}), "a damaged packed tune: it is cut short");
  EXPECT_EQ(DescribeLibraryName("../samples.zrb"),
            "it names a library outside its folder: ../samples.zrb");
  EXPECT_EQ(DescribeLibraryName(""), "it names no library");
  EXPECT_EQ(DescribeLibraryName("catalogue.sqlite"),
            "damaged or crafted: it names one of its folder's own files as its library: "
            "catalogue.sqlite");
}

// A catalogue that did not open is named first; a failure of one already
// open is SQLite's message alone.
TEST(Messages, CatalogueReasonsReadAsTheirText) {
  using Reason = collection::CatalogueError::Reason;
  auto error = [](Reason reason, std::string path, int64_t number = 0, int system = 0) {
    collection::CatalogueError made;
    made.reason = reason;
    made.path = std::move(path);
    made.message = "database is locked";
    made.number = number;
    made.error = system;
    return made;
  };
  const struct {
    collection::CatalogueError error;
    const char* text;
  } cases[] = {
      {error(Reason::Sqlite, ""), "database is locked"},
      {error(Reason::Sqlite, "d/catalogue.sqlite"), "d/catalogue.sqlite: database is locked"},
      {error(Reason::NotACatalogue, "d/catalogue.sqlite"), "d/catalogue.sqlite: not a zpk catalogue"},
      {error(Reason::OtherVersion, "d/catalogue.sqlite", 4),
       "d/catalogue.sqlite: made by another zpk (catalogue version 4)"},
      {error(Reason::OtherApplication, "d/catalogue.sqlite", -1),
       "d/catalogue.sqlite: not a zpk catalogue: the database of another program "
       "(application_id 0xFFFFFFFF)"},
      {error(Reason::RecordNotWritten, "d/.catalogue.rows", 0, ENOSPC),
       "d/.catalogue.rows: cannot write it: No space left on device"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeCatalogueError(c.error), c.text);
}

TEST(Messages, RowProblemsReadAsTheirText) {
  using Kind = collection::RowProblem::Kind;
  collection::RowProblem row;
  row.kind = Kind::RowDeleted;
  row.table = "modules";
  row.key = "a.zpk";
  row.path = "music/a.it";
  EXPECT_EQ(DescribeRowProblem(row),
            "its row a.zpk of table modules (path music/a.it) was deleted since it was packed");
  collection::RowProblem more;
  more.kind = Kind::MoreRows;
  more.count = 3;
  EXPECT_EQ(DescribeRowProblem(more), "and 3 more rows changed, added or deleted");
}

}  // namespace
}  // namespace zpk
