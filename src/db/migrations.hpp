#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "db/sqlite.hpp"

namespace orvik::db {

struct Migration {
    std::int64_t version;
    std::string_view description;
    // Released texts never change: the ledger keeps a digest of each.
    std::string_view sql;
};

// The schema of orvik.db, in ascending version.
std::span<const Migration> migrations();

// Name of the ledger table that records applied migrations.
inline constexpr std::string_view kLedgerTable = "_orvik_migrations";

// Hex SHA-256 of a migration's SQL text, as stored (raw) in the ledger.
std::string migration_checksum_hex(std::string_view sql);

// Creates the ledger when missing, refuses a ledger holding a failed, unknown
// or changed migration, then applies each missing migration of the list in
// its own transaction together with its ledger row.
Status apply_migrations(Connection& connection, std::span<const Migration> list);

// $XDG_CONFIG_HOME/tech.quennimark.orvik/orvik.db
std::filesystem::path database_path();

// Opens (creating the folder and the file when missing) and migrates the file.
// Start-up runs this before the setup step; an error ends start-up.
Status run_migrations(const std::filesystem::path& path);

}  // namespace orvik::db
