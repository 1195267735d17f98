#include "common/descriptor.h"

#include "common/platform.h"

namespace zpk {

Descriptor::~Descriptor() {
  if (fd_ >= 0) CloseDescriptor(fd_);
}

}  // namespace zpk
