// The handlers of the three tracker formats.  Each locates the sample data
// of its format from the header fields alone (never from the data), so the
// same walk serves whole modules and their skeletons.
#pragma once

#include "module/format_handler.h"

namespace zpk {

class ItHandler final : public TrackerHandler {
 public:
  bool GetSampleTable(ByteView bytes, SampleTable& table) override;

 protected:
  std::string Title(ByteView bytes) const override;
};

class S3mHandler final : public TrackerHandler {
 public:
  bool GetSampleTable(ByteView bytes, SampleTable& table) override;

 protected:
  std::string Title(ByteView bytes) const override;
};

class XmHandler final : public TrackerHandler {
 public:
  bool GetSampleTable(ByteView bytes, SampleTable& table) override;
  bool GetSkeletonSampleTable(ByteView skeleton, SampleTable& table) override;

 protected:
  std::string Title(ByteView bytes) const override;
  bool RecordsKeepShape() const override { return false; }

 private:
  bool Walk(ByteView bytes, bool skeleton, SampleTable& table);
};

}  // namespace zpk
