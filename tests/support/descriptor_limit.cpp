#include "support/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace ormelk::testing {

#ifdef __SANITIZE_ADDRESS__
namespace {

constexpr const char* kInChild = "ORMELK_TEST_AT_DESCRIPTOR_LIMIT";

struct PolymorphicBase {
  virtual ~PolymorphicBase() = default;
};
struct OtherDerived : PolymorphicBase {
  int marker() const { return 1; }
};

// UBSan reads its suppression file only at its first report. At the
// descriptor limit that read fails, so the first report is made here, while
// descriptors are free: a downcast to a type the object does not have, which
// the child's suppression of dynamic-type reports drops.
void load_sanitizer_suppressions() {
  auto base = std::make_unique<PolymorphicBase>();
  PolymorphicBase* volatile object = base.get();
  [[maybe_unused]] volatile int marker = static_cast<OtherDerived*>(object)->marker();
}

}  // namespace

bool judged_in_child_at_descriptor_limit() {
  if (std::getenv(kInChild) != nullptr) {
    load_sanitizer_suppressions();
    return false;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  TempDir dir;
  const std::string suppressions = (dir / "vptr.supp").string();
  write_file(suppressions, "vptr:*\n");
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  std::string options = ubsan != nullptr ? ubsan : "print_stacktrace=1:halt_on_error=1";
  options += ":suppressions=" + suppressions;
  ProcessResult child =
      run_process({"/proc/self/exe", "--gtest_filter=" + name},
                  {{kInChild, "1"}, {"UBSAN_OPTIONS", options}}, {}, std::chrono::seconds(240));
  EXPECT_EQ(child.status, 0) << child.out << child.err;
  EXPECT_NE(child.out.find("[  PASSED  ] 1 test"), std::string::npos) << child.out;
  return true;
}
#else
bool judged_in_child_at_descriptor_limit() { return false; }
#endif

}  // namespace ormelk::testing
