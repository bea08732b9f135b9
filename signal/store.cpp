#include "signal/store.h"

#include "platform/env.h"

namespace zorvel {

std::optional<TableStore> table_store_from_env() {
  auto account = env_text("ZORVEL_TABLE_ACCOUNT");
  if (!account) return std::nullopt;
  auto key = env_text("ZORVEL_TABLE_KEY");
  if (!key) return std::nullopt;
  auto table = env_text("ZORVEL_TABLE_NAME");
  if (!table) return std::nullopt;
  if (account->empty() || key->empty() || table->empty()) return std::nullopt;
  return TableStore{std::move(*account), std::move(*key), std::move(*table)};
}

}  // namespace zorvel
