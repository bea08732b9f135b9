#pragma once

#include <string>
#include <string_view>

namespace zorvel {

// The address as it may be shown in a message or a log: without the user information of its
// authority ("ws://user:secret@host/ws" becomes "ws://host/ws"), since that part may hold a
// password. Text that has no authority is returned as it is.
std::string url_for_display(std::string_view url);

}  // namespace zorvel
