/*
 * Turns a caught failure into a database ServiceError for the search functions, reading detail()
 * where the exception has one and passing on its SQLite code.
 */
#include "search/search_error.hpp"

#include <SQLiteCpp/Exception.h>

#include <string>

#include "base/error.hpp"

namespace ormelk::search {

void throw_search_error(std::string_view prefix, const std::exception& error) {
  std::string text(prefix);
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    text += service->detail();
  } else {
    text += error.what();
  }
  throw base::ServiceError::database(std::move(text), primary_sqlite_code(error));
}

}  // namespace ormelk::search
