// A working folder of this process's own for the child processes it starts.
#pragma once

#include <filesystem>

namespace ormelk::platform {

// A folder under /tmp made with mkdtemp ("/tmp/ormelk-XXXXXX", mode 0700,
// owned by us), so no other user can plant files where our children run.
// Made on first use and kept for the life of the process; made anew when it
// has vanished or is no longer ours and private. Removed at exit when empty.
// Thread-safe. Throws std::system_error when no folder can be made.
std::filesystem::path private_work_folder();

}  // namespace ormelk::platform
