/*
 * Fills prompt and message templates by copying template text and arguments alternately into one
 * string.
 */
#include "ai/cli/template_fill.hpp"

namespace ormelk::ai {

std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::size_t size = tmpl.size();
  // An upper bound on the result's length, so the appends below never reallocate.
  for (std::string_view a : args) size += a.size();
  std::string out;
  out.reserve(size);
  auto next = args.begin();
  std::size_t pos = 0;
  while (pos < tmpl.size()) {
    const std::size_t hole = tmpl.find("{}", pos);
    if (hole == std::string_view::npos || next == args.end()) break;
    out.append(tmpl.substr(pos, hole - pos));
    out.append(*next++);
    pos = hole + 2;
  }
  out.append(tmpl.substr(pos));
  return out;
}

}  // namespace ormelk::ai
