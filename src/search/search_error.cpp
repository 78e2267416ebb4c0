#include "search/search_error.hpp"

#include <SQLiteCpp/Exception.h>

#include <string>

#include "base/error.hpp"

namespace ormelk::search {

int primary_sqlite_code(const std::exception& error) noexcept {
  if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error)) {
    return sqlite->getErrorCode() & 0xff;
  }
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    if (service->kind() == base::ErrorKind::Database && service->code() > 0) {
      return service->code() & 0xff;
    }
  }
  return -1;
}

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
