// Filling of the prompt templates.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace ormelk::ai {

// `tmpl` with its "{}" placeholders replaced, left to right, by `args` in
// order, in one pass over the template: an argument is copied as it is, so a
// "{}" inside an argument (client text) is never filled. Placeholders beyond
// the last argument stay as they are.
std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> args);

}  // namespace ormelk::ai
