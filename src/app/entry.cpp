#include "app/entry.hpp"

namespace ormelk::app {

int main_entry(int, char**) { return 0; }

}  // namespace ormelk::app
