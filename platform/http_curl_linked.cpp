// Test programs and tools link the HTTP backend in: no module is opened.
#include "platform/http_backend.h"

namespace zorvel {

Result<const HttpBackend*> http_backend() { return &curl_http_backend(); }

}  // namespace zorvel
