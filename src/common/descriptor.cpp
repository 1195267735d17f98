// SPDX-License-Identifier: GPL-2.0-or-later
// Copyright (C) 2026 The ZPK developers
#include "common/descriptor.h"

#include "common/platform.h"

namespace zpk {

Descriptor::~Descriptor() {
  if (fd_ >= 0) CloseDescriptor(fd_);
}

}  // namespace zpk
