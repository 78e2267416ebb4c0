// Tests that hold this process at its limit of open descriptors.
#pragma once

namespace ormelk::testing {

// UBSan's check of a dynamic type opens a pipe when its type cache misses;
// while a test holds the process at its descriptor limit, that pipe fails and
// the check reports a fault that is none. Under the sanitizers the calling
// test runs once more in a child process of its own with that one kind of
// report suppressed, everything else checked as usual, and this gives true
// once the child's result is judged: the caller then returns. In that child,
// and in a build without the sanitizers, it gives false and the test goes on.
bool judged_in_child_at_descriptor_limit();

}  // namespace ormelk::testing
