#pragma once

#include <optional>
#include <string>

namespace zorvel {

// The Azure Table storage settings of the relay. The accounts side adds its signed HTTP client
// and the operations on sessions, profiles and friendships.
struct TableStore {
  std::string account;
  std::string key;  // a secret: never printed
  std::string table;
};

// Reads ZORVEL_TABLE_ACCOUNT, ZORVEL_TABLE_KEY and ZORVEL_TABLE_NAME in this order, stopping at
// the first that is unset or not valid UTF-8; present when all three are non-empty. Prints
// nothing and never fails.
std::optional<TableStore> table_store_from_env();

}  // namespace zorvel
