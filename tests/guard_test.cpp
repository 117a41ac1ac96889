// SPDX-License-Identifier: MIT
//
// Black-box tests of the guard against writing over what is in use, at its
// edges: sources whose size does not bound what they read, claims held while
// the copy writes, tables and listings at and past their limits, devices the
// tool cannot identify, other holders of a file, and a small stack.

#include "fixtures.hpp"

#include <gtest/gtest.h>
