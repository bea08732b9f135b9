#pragma once

#include <string>

#include "tests/support/child.h"

namespace zorvel::test {

// The suite's Azurite (see tests/azurite): its well-known development account, the table and
// container the fixture created, and the endpoints on the ports it got.
struct AzuriteSettings {
  std::string account = "devstoreaccount1";
  std::string key =
      "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
  std::string table = "sessions";
  std::string container = "diagnostics";
  std::string table_endpoint;
  std::string blob_endpoint;

  // The relay's settings for this storage (table and diagnostics).
  EnvChanges relay_env() const;
};

// Reads a blob back ("{container}/{name}") with a signed GET: its status and body.
struct BlobRead {
  long status = 0;
  std::string body;
  std::string content_type;
};
BlobRead read_blob(const AzuriteSettings& settings, const std::string& blob_name);

// The running Azurite of the CTest fixture "azurite". A test program run without it starts one
// of its own, stopped when the program ends.
const AzuriteSettings& azurite();

}  // namespace zorvel::test
