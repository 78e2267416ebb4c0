// A file's length and last-write stamp from its metadata.
#include "platform/file_stat.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ormelk::platform {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(FileStat, StampGivesSizeAndUtcTime) {
  TempDir dir;
  write_file(dir / "t.jsonl", "12345");
  FileStamp stamp = file_modified_rfc3339(dir / "t.jsonl");
  EXPECT_EQ(stamp.size, 5u);
  // `modified` is optional and must be checked before it is dereferenced below.
  ASSERT_TRUE(stamp.modified);
  // The UTC offset is spelled `+00:00`, not `Z`.
  EXPECT_NE(stamp.modified->find("+00:00"), std::string::npos) << *stamp.modified;
  // A missing file does not throw: both fields stay empty, and `file_length` likewise gives
  // `nullopt`.
  FileStamp missing = file_modified_rfc3339(dir / "none");
  EXPECT_FALSE(missing.size);
  EXPECT_FALSE(missing.modified);
  EXPECT_EQ(file_length(dir / "t.jsonl"), 5u);
  EXPECT_EQ(file_length(dir / "none"), std::nullopt);
}

}  // namespace
}  // namespace ormelk::platform
