// What every soak scenario shares: whether this is a full run (`make
// soak`) or the short one of the test run, and room for its connections.

#ifndef KORVANE_TESTS_SOAK_SOAK_RUN_H_
#define KORVANE_TESTS_SOAK_SOAK_RUN_H_

#include <sys/resource.h>

namespace korvane::soak {

// Whether KORVANE_SOAK_FULL=1 asks for the full counts and their goals.
bool full_run();

// Raises this process's descriptor limit (inherited by the service it
// starts) to the hard limit; answers the limit now in force, 0 when it
// could not be read or set.
rlim_t raise_descriptor_limit();

}  // namespace korvane::soak

#endif  // KORVANE_TESTS_SOAK_SOAK_RUN_H_
