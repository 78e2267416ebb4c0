/*
 * Turns a leading "~" into the profile folder by plain text work on the path, without looking the
 * path up on disk. The public functions without a profile argument fetch that folder and pass it
 * to the _with forms, whose results depend on their arguments alone.
 */
#include "config/paths.hpp"

#include <string>
#include <string_view>

#include "platform/known_folders.hpp"

namespace ormelk::config {
namespace {

namespace fs = std::filesystem;

// Joins `profile` and `rest` with exactly the one "/" the profile folder
// lacks at its end (an empty rest still gets it).
fs::path join_profile(const fs::path& profile, std::string_view rest) {
  std::string out = profile.native();
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(rest);
  return fs::path(std::move(out));
}

// Drops leading separators and "." components.
std::string_view trim_front(std::string_view s) {
  for (;;) {
    if (!s.empty() && s.front() == '/') {
      s.remove_prefix(1);
    } else if (s == "." || s.substr(0, 2) == "./") {
      // Takes only the dot; the next round takes the slash. ".hidden" is kept, as no slash follows
      // its dot.
      s.remove_prefix(1);
    } else {
      return s;
    }
  }
}

// Drops trailing separators and "." components.
std::string_view trim_back(std::string_view s) {
  for (;;) {
    if (!s.empty() && s.back() == '/') {
      s.remove_suffix(1);
    } else if (s == "." || (s.size() >= 2 && s.substr(s.size() - 2) == "/.")) {
      s.remove_suffix(1);
    } else {
      return s;
    }
  }
}

}  // namespace

fs::path expand_path_with(const fs::path& path, const std::optional<fs::path>& profile) {
  const std::string& text = path.native();
  if (text.empty() || text[0] != '~') return path;
  // A name right after the tilde, as in "~bob/x", is not looked up.
  if (text.size() > 1 && text[1] != '/') return path;
  if (!profile) return path;
  std::string_view rest = std::string_view(text).substr(1);
  // For "~//./a/./b/." the front trim leaves "a/./b/." and the back trim "a/./b".
  rest = trim_back(trim_front(rest));
  return join_profile(*profile, rest);
}

fs::path default_data_dir_with(const std::optional<fs::path>& profile) {
  if (!profile) return fs::path(".dovra");
  return join_profile(*profile, ".dovra");
}

fs::path expand_path(const fs::path& path) {
  return expand_path_with(path, platform::profile_folder());
}

fs::path expand_user_path(const fs::path& path) { return expand_path(path); }

fs::path default_data_dir() { return default_data_dir_with(platform::profile_folder()); }

}  // namespace ormelk::config
