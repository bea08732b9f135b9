// The entry of libzorvel_http.so, which the program opens for its first outbound request.
#include "platform/http_backend.h"

extern "C" __attribute__((visibility("default"))) const zorvel::HttpBackend* zorvel_http_backend() {
  return &zorvel::curl_http_backend();
}
