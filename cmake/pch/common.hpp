// The precompiled header of every C++ target of the tree (see belmo_use_pch
// in cmake/belmo.cmake): the standard library headers most sources include,
// nlohmann/json and fmt. The compiler reads it before each source; the
// sources still include what they use, so a build without it
// (-DBELMO_PCH=OFF) compiles the same way.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
