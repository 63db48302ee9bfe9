// The precompiled header of the test executables: the common one plus
// GoogleTest and the headers the tests add to it.
#pragma once

#include "common.hpp"

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
