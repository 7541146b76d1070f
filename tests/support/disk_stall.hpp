// A disk that holds up writes at will, for the test programs built with
// disk_stall.cpp: their pwrite stands in for the C library's (the logger's
// objects are linked into them), and while a gate is set every write stops
// at it.
#pragma once

#include "support/gate.hpp"

namespace qv::test {

// Writes from now on stop at `gate` until it is released; nullptr lets them
// through again.
void stall_disk_at(Gate* gate);

}  // namespace qv::test
