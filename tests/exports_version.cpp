// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
// The library's version: the header's macros, the number the loaded library
// reports, and the version the build gave the project.
#include <string>

#include "exports_support.h"

namespace zpk::test {
namespace {

TEST_F(Exports, VersionNumberIsTheHeadersVersion) {
  const std::string parts = std::to_string(ZPK_VERSION_MAJOR) + "." +
                            std::to_string(ZPK_VERSION_MINOR) + "." +
                            std::to_string(ZPK_VERSION_PATCH);
  EXPECT_EQ(ZPK_VERSION_STRING, parts);
  EXPECT_EQ(ZPK_VERSION_STRING, std::string(ZPK_PROJECT_VERSION)) << "the build's version";
  EXPECT_EQ(ZPK_VERSION_NUMBER,
            ZPK_VERSION_MAJOR * 10000 + ZPK_VERSION_MINOR * 100 + ZPK_VERSION_PATCH);
  EXPECT_EQ(ZPKVersionNumber(), ZPK_VERSION_NUMBER) << "without a session";
  ASSERT_EQ(InitZPKDll(1, 0), 0);
  EXPECT_EQ(ZPKVersionNumber(), ZPK_VERSION_NUMBER);
  EXPECT_GE(ZPKVersionNumber(), 10100) << "ordinals 10 and up exist from 1.1.0";
}

}  // namespace
}  // namespace zpk::test
