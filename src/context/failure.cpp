/*
 * Rethrows a caught exception as a database ServiceError with a prefix before its text, keeping
 * the code of a ServiceError or an SQLite exception and using -1 for other types.
 */
#include "context/failure.hpp"

#include <SQLiteCpp/Exception.h>

#include <string>

#include "base/error.hpp"

namespace ormelk::context {

void throw_prefixed(std::string_view prefix, const std::exception& error) {
  std::string text(prefix);
  int code = -1;
  if (const auto* service = dynamic_cast<const base::ServiceError*>(&error)) {
    text += service->detail();
    code = service->code();
  } else {
    text += error.what();
    if (const auto* sqlite = dynamic_cast<const SQLite::Exception*>(&error)) {
      code = sqlite->getErrorCode();
    }
  }
  throw base::ServiceError::database(std::move(text), code);
}

}  // namespace ormelk::context
