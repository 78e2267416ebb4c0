#pragma once

namespace ormelk::app {

// Process entry: builds the runtime, drives the start-up sequence and returns
// the exit status (0, 1 after an error report, 2 usage error, 101 fault).
int main_entry(int argc, char** argv);

}  // namespace ormelk::app
