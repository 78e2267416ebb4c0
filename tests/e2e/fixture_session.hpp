// The fixture transcript the end-to-end tests put into a watched folder.
#pragma once

#include <filesystem>
#include <string>

namespace ormelk::testing::e2e {

inline const std::string kSession = "55604662-cf2a-4331-851a-ec234028f8ca";
inline const std::string kProject = "-home-USER-projects-spotter";

inline std::filesystem::path fixture_transcript() {
  return std::filesystem::path(ORMELK_FIXTURES) / "transcripts" / kProject / (kSession + ".jsonl");
}

}  // namespace ormelk::testing::e2e
