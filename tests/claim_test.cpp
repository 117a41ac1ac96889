// SPDX-License-Identifier: MIT
//
// Black-box tests of the claims the tool holds while it writes a device, and
// of the devices and disks it must see as in use from where it stands: as a
// user, in a mount namespace of its own, beside mounts it cannot see.

#include "fixtures.hpp"

#include <gtest/gtest.h>
