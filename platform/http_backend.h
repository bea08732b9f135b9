#pragma once

// The part of the outbound HTTP client that speaks through libcurl. libcurl brings a long chain
// of libraries (Kerberos, LDAP, SSH, IDN, HTTP/2, a second TLS stack) that the dynamic loader
// would map and relocate at every start of the program, while most commands never send an
// outbound request. The program keeps this part in a module of its own, libzorvel_http.so, opened
// on the first request; test programs and tools link it in.

#include <string_view>

#include "platform/error.h"
#include "platform/http_message.h"

namespace zorvel {

// One transfer handle: one request at a time, its connections kept for the next one.
struct HttpTransfer;
// Connections, DNS answers and TLS sessions shared by the transfers of one service, with the
// locks that let them be used from many threads.
struct HttpCache;

struct HttpBackend {
  // Null when the library cannot set one up.
  HttpTransfer* (*open_transfer)();
  void (*close_transfer)(HttpTransfer*);
  HttpCache* (*open_cache)();
  void (*close_cache)(HttpCache*);
  // Sends the request on the transfer (which may be null: the request then fails), through the
  // cache when there is one.
  Result<HttpReply> (*perform)(HttpTransfer*, HttpCache*, const HttpRequest&,
                               const HttpClientSettings&);
};

// The backend, loaded on the first call and kept for the rest of the process, or why it could
// not be loaded.
Result<const HttpBackend*> http_backend();

// The libcurl backend itself: what the module hands out and what linked-in programs use.
const HttpBackend& curl_http_backend();

// The module's file, next to the program, and the function it hands the backend out by.
inline constexpr char kHttpModule[] = "libzorvel_http.so";
inline constexpr char kHttpEntry[] = "zorvel_http_backend";
using HttpEntry = const HttpBackend* (*)();

}  // namespace zorvel
