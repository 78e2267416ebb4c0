// How many cores this process may run on.
#pragma once

namespace ormelk::runtime {

// The cores in the process's CPU affinity mask (a service started under
// `taskset -c 0,1` gets 2 on any machine); the online hardware threads when
// the mask can't be read; never 0. Sizes the I/O threads, the reader
// connections and the parallel imports.
unsigned usable_cores() noexcept;

}  // namespace ormelk::runtime
