#pragma once

// HTTP on loopback only: the strict reading of an address on this computer, and one transfer that can
// neither leave the computer (no proxy, no redirect, no name lookup, every socket checked) nor outlast a
// stop.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace oskel {

struct LoopbackAddress {
    std::string scheme; // http or https
    std::string host;   // localhost, a dotted 127.x.y.z, or [::1]
    int port = 0;       // the scheme's own when none is written
};

// The address when it is one on this computer, else nothing: no user or password, no query or fragment, no
// other spelling of a host (decimal, hex, octal or mapped forms, 0.0.0.0, names that merely start alike).
std::optional<LoopbackAddress> parseLoopbackAddress(std::string_view url);

struct TransferRequest {
    std::string url;
    std::optional<std::string> postBody; // JSON; GET without
    std::string apiKey;                  // sent as a bearer header when not empty
    std::size_t replyCap = 0;
    std::chrono::milliseconds connectLimit{2000};
    std::optional<std::chrono::milliseconds> totalLimit;
};

struct HttpReply {
    long status = 0;
    std::string body;
};

// One transfer. Throws ModelError (notConfigured for an address off this computer, unreachable, tooLong,
// otherUser when the server's socket is not this user's or root's: nothing is sent to it) or Cancelled as
// soon as `stop` is requested.
HttpReply loopbackTransfer(const TransferRequest& request, std::stop_token stop);

// The owner of the server's end of the loopback connection from `clientPort` to `server`:`serverPort`, read
// from /proc/net/tcp and tcp6 (the accepted socket, else the listening one); nothing when neither is listed.
// `server` and `client` are the numeric addresses ("127.0.0.1", "::1").
std::optional<uid_t> loopbackServerOwner(std::string_view server, int serverPort, std::string_view client,
                                         int clientPort);

} // namespace oskel
