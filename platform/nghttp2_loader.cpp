// The program's libnghttp2, loaded by the relay's first HTTP/2 connection instead of at start:
// `serve` reaches its listening line without it, and the other commands never load it.
//
// As with OpenSSL (platform/openssl_loader.cpp), the program defines each function it calls as
// a hidden forwarder to the library, which the first call opens. Every function of the list is
// found when the library opens: a library without one of them (an older release, or another
// library of that name first on the search path) counts as no library at all, so that no call
// can reach a function that is not there. The three calls that create a session's parts come
// first, and they report a missing library as the library reports a failed allocation: that
// connection is closed and the relay goes on. The others are reached only through a session
// those created. Only the program is built this way; tests, tools and the fuzz targets link
// libnghttp2 as usual.
#include <dlfcn.h>
#include <nghttp2/nghttp2.h>
#include <stdio.h>

// Every function the program takes from the library, the three that create a session's parts
// first: its result, name, parameters and the arguments passed on.
#define ZORVEL_NGHTTP2_FIRST_FUNCTIONS(X)                                                      \
  X(int, nghttp2_session_callbacks_new, (nghttp2_session_callbacks * *callbacks), (callbacks)) \
  X(int, nghttp2_option_new, (nghttp2_option * *option), (option))                             \
  X(int, nghttp2_session_server_new2,                                                          \
    (nghttp2_session * *session, const nghttp2_session_callbacks* callbacks, void* user_data,  \
     const nghttp2_option* option),                                                            \
    (session, callbacks, user_data, option))

#define ZORVEL_NGHTTP2_FUNCTIONS(X)                                                                \
  X(void, nghttp2_session_callbacks_del, (nghttp2_session_callbacks * callbacks), (callbacks))     \
  X(void, nghttp2_session_callbacks_set_on_begin_frame_callback,                                   \
    (nghttp2_session_callbacks * callbacks, nghttp2_on_begin_frame_callback callback),             \
    (callbacks, callback))                                                                         \
  X(void, nghttp2_session_callbacks_set_on_begin_headers_callback,                                 \
    (nghttp2_session_callbacks * callbacks, nghttp2_on_begin_headers_callback callback),           \
    (callbacks, callback))                                                                         \
  X(void, nghttp2_session_callbacks_set_on_header_callback,                                        \
    (nghttp2_session_callbacks * callbacks, nghttp2_on_header_callback callback),                  \
    (callbacks, callback))                                                                         \
  X(void, nghttp2_session_callbacks_set_on_frame_recv_callback,                                    \
    (nghttp2_session_callbacks * callbacks, nghttp2_on_frame_recv_callback callback),              \
    (callbacks, callback))                                                                         \
  X(void, nghttp2_session_callbacks_set_on_data_chunk_recv_callback,                               \
    (nghttp2_session_callbacks * callbacks, nghttp2_on_data_chunk_recv_callback callback),         \
    (callbacks, callback))                                                                         \
  X(void, nghttp2_session_callbacks_set_on_stream_close_callback,                                  \
    (nghttp2_session_callbacks * callbacks, nghttp2_on_stream_close_callback callback),            \
    (callbacks, callback))                                                                         \
  X(void, nghttp2_session_callbacks_set_on_frame_send_callback,                                    \
    (nghttp2_session_callbacks * callbacks, nghttp2_on_frame_send_callback callback),              \
    (callbacks, callback))                                                                         \
  X(void, nghttp2_option_del, (nghttp2_option * option), (option))                                 \
  X(void, nghttp2_option_set_no_auto_window_update, (nghttp2_option * option, int val),            \
    (option, val))                                                                                 \
  X(void, nghttp2_option_set_max_continuations, (nghttp2_option * option, size_t val),             \
    (option, val))                                                                                 \
  X(void, nghttp2_option_set_stream_reset_rate_limit,                                              \
    (nghttp2_option * option, uint64_t burst, uint64_t rate), (option, burst, rate))               \
  X(void, nghttp2_option_set_max_deflate_dynamic_table_size,                                       \
    (nghttp2_option * option, size_t val), (option, val))                                          \
  X(void, nghttp2_option_set_no_closed_streams, (nghttp2_option * option, int val), (option, val)) \
  X(void, nghttp2_session_del, (nghttp2_session * session), (session))                             \
  X(int, nghttp2_submit_settings,                                                                  \
    (nghttp2_session * session, uint8_t flags, const nghttp2_settings_entry* iv, size_t niv),      \
    (session, flags, iv, niv))                                                                     \
  X(int, nghttp2_session_set_local_window_size,                                                    \
    (nghttp2_session * session, uint8_t flags, int32_t stream_id, int32_t window_size),            \
    (session, flags, stream_id, window_size))                                                      \
  X(int, nghttp2_submit_rst_stream,                                                                \
    (nghttp2_session * session, uint8_t flags, int32_t stream_id, uint32_t error_code),            \
    (session, flags, stream_id, error_code))                                                       \
  X(int, nghttp2_session_terminate_session, (nghttp2_session * session, uint32_t error_code),      \
    (session, error_code))                                                                         \
  X(int, nghttp2_session_consume, (nghttp2_session * session, int32_t stream_id, size_t size),     \
    (session, stream_id, size))                                                                    \
  X(int, nghttp2_session_consume_connection, (nghttp2_session * session, size_t size),             \
    (session, size))                                                                               \
  X(ssize_t, nghttp2_session_mem_recv,                                                             \
    (nghttp2_session * session, const uint8_t* in, size_t inlen), (session, in, inlen))            \
  X(ssize_t, nghttp2_session_mem_send, (nghttp2_session * session, const uint8_t** data_ptr),      \
    (session, data_ptr))                                                                           \
  X(int, nghttp2_session_want_read, (nghttp2_session * session), (session))                        \
  X(int, nghttp2_session_want_write, (nghttp2_session * session), (session))                       \
  X(int, nghttp2_submit_response,                                                                  \
    (nghttp2_session * session, int32_t stream_id, const nghttp2_nv* nva, size_t nvlen,            \
     const nghttp2_data_provider* data_prd),                                                       \
    (session, stream_id, nva, nvlen, data_prd))

namespace {

constexpr const char* kLibrary = "libnghttp2.so.14";

#define ZORVEL_POINTER(result, name, parameters, arguments) decltype(&::name) name = nullptr;

// The library's functions, all found or none.
struct Functions {
  ZORVEL_NGHTTP2_FIRST_FUNCTIONS(ZORVEL_POINTER)
  ZORVEL_NGHTTP2_FUNCTIONS(ZORVEL_POINTER)
};

// Finds one function; false, with the line that says which, when the library lacks it.
template <typename Function>
bool find(void* handle, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(handle, name));
  if (out != nullptr) return true;
  ::fprintf(stderr, "zorvel: could not load %s from %s\n", name, kLibrary);
  return false;
}

#define ZORVEL_FIND(result, name, parameters, arguments) \
  if (!find(handle, #name, found.name)) return nullptr;

// Opens the library and finds every function at once, the first time; null, after one line on
// standard error, when either fails.
const Functions* functions() {
  static const Functions* const table = []() -> const Functions* {
    void* handle = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      ::fprintf(stderr, "zorvel: could not load %s: %s\n", kLibrary,
                reason != nullptr ? reason : kLibrary);
      return nullptr;
    }
    static Functions found;
    ZORVEL_NGHTTP2_FIRST_FUNCTIONS(ZORVEL_FIND)
    ZORVEL_NGHTTP2_FUNCTIONS(ZORVEL_FIND)
    return &found;
  }();
  return table;
}

}  // namespace

// The first call of a session's making: a missing library fails it as an allocation would.
#define ZORVEL_FORWARD_FIRST(result, name, parameters, arguments)           \
  extern "C" __attribute__((visibility("hidden"))) result name parameters { \
    const Functions* library = functions();                                 \
    if (library == nullptr) return NGHTTP2_ERR_NOMEM;                       \
    return library->name arguments;                                         \
  }

// Reached only through a session, which exists only when every function was found.
#define ZORVEL_FORWARD(result, name, parameters, arguments)                 \
  extern "C" __attribute__((visibility("hidden"))) result name parameters { \
    return functions()->name arguments;                                     \
  }

ZORVEL_NGHTTP2_FIRST_FUNCTIONS(ZORVEL_FORWARD_FIRST)
ZORVEL_NGHTTP2_FUNCTIONS(ZORVEL_FORWARD)
