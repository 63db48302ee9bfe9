// The program's own front-end table, generated at build time by belmo_embed
// from the files of frontend/. Read-only data for the life of the process;
// any thread. Use it through EmbeddedAssetStore::built_in().
#pragma once

#include "shell/asset_table.hpp"

namespace belmo::shell::embedded {

std::span<const AssetEntry> rows();
std::span<const std::uint32_t> slots();
std::span<const ScriptHash> script_hashes();

}  // namespace belmo::shell::embedded
