/*
 * Performs one HTTP exchange with a server on this computer through libcurl's multi interface,
 * once parseLoopbackAddress has accepted the URL's strict loopback spelling. Three libcurl
 * callbacks share one Transfer record: the socket opener refuses any address off loopback, the
 * pre-request hook uses loopbackServerOwner to read /proc/net/tcp and tcp6 and refuse a server
 * another user owns, and the writer collects the body up to its cap. Their flags are read only
 * after the transfer ends, and they choose which ModelError is thrown before libcurl's own result
 * is looked at.
 */
#include "Language/LoopbackTransfer.hpp"

#include "Language/ModelError.hpp"
#include "Values/Cancellation.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace oskel {

namespace {

// Empty text is never digits, so a missing octet or port fails here.
bool isDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// 127.x.y.z in plain dotted decimal: four parts, no leading zeros (read as octal elsewhere).
bool isLoopbackIPv4(std::string_view host) {
    int parts[4];
    // Each pass cuts one part at the next dot and the fourth takes the rest: "127.0.0.1.5" leaves
    // "1.5" as the fourth part, which is not all digits, and "127.1" fails for lack of a second
    // dot.
    for (int i = 0; i < 4; ++i) {
        const auto dot = host.find('.');
        const std::string_view part = i < 3 ? host.substr(0, dot) : host;
        if ((i < 3 && dot == std::string_view::npos) || !isDigits(part) || part.size() > 3 ||
            (part.size() > 1 && part[0] == '0'))
            return false;
        // The checks above leave one to three digits, so this parse cannot fail and gives at most
        // 999, hence the 255 test.
        std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        if (parts[i] > 255) return false;
        if (i < 3) host.remove_prefix(dot + 1);
    }
    return parts[0] == 127;
}

bool isLoopbackSocket(const struct sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        // Only ::1 passes; a mapped ::ffff:127.x.y.z is refused.
        return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
    }
    return false;
}

// Shared by the callbacks through their user pointers: cap bounds body, and the flags and port
// record why a callback aborted, since libcurl's result only says that one did.
struct Transfer {
    std::string body;
    std::size_t cap = 0;
    bool overflowed = false;
    bool refusedSocket = false;
    bool foreignServer = false;
    int serverPort = 0;
};

// An address as /proc/net/tcp6 lists it: 16 bytes, IPv4 as its mapped form.
using Address16 = std::array<unsigned char, 16>;

std::optional<Address16> numericAddress(std::string_view text) {
    const std::string host(text.starts_with('[') && text.ends_with(']') ? text.substr(1, text.size() - 2)
                                                                        : text);
    Address16 out{};
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

// "0100007F:1F90" (tcp) or 32 hex digits and a port (tcp6): the kernel prints each 32-bit word of the
// address in this computer's byte order.
std::optional<std::pair<Address16, int>> procEndpoint(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view hex = text.substr(0, colon), portHex = text.substr(colon + 1);
    // Eight hex digits are an IPv4 entry and 32 an IPv6 one; any other length is not an endpoint.
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    Address16 out{};
    const std::size_t words = hex.size() / 8;
    for (std::size_t w = 0; w < words; ++w) {
        std::uint32_t word = 0;
        if (std::from_chars(hex.data() + w * 8, hex.data() + w * 8 + 8, word, 16).ec != std::errc())
            return std::nullopt;
        // The word was read as a number, so copying it back in host byte order restores the
        // kernel's bytes: on a little-endian computer 0x0100007F becomes 7f 00 00 01, that is
        // 127.0.0.1.
        std::memcpy(out.data() + (words == 1 ? 12 : w * 4), &word, 4);
    }
    if (words == 1) out[10] = out[11] = 0xff;
    int port = 0;
    // The port is plain hex, so 1F90 is 8080.
    if (std::from_chars(portHex.data(), portHex.data() + portHex.size(), port, 16).ec != std::errc())
        return std::nullopt;
    return std::pair{out, port};
}

bool isUnspecified(const Address16& address) {
    static const Address16 any6{};
    Address16 any4{};
    any4[10] = any4[11] = 0xff;
    return address == any6 || address == any4;
}

// Whether a server's socket may hear this user's requests: this user's own, or root's.
bool trustedOwner(uid_t owner) {
    return owner == ::geteuid() || owner == 0;
}

// Before anything is sent on a fresh connection: whose socket answered.
int checkServerOwner(void* user, char* serverIp, char* clientIp, int serverPort, int clientPort) {
    auto& transfer = *static_cast<Transfer*>(user);
    // An owner that cannot be found is treated like another user's.
    const auto owner = loopbackServerOwner(serverIp, serverPort, clientIp, clientPort);
    if (owner && trustedOwner(*owner)) return CURL_PREREQFUNC_OK;
    // Aborting makes libcurl end the transfer with an error; the flag and port let
    // loopbackTransfer report otherUser instead of unreachable.
    transfer.foreignServer = true;
    transfer.serverPort = serverPort;
    return CURL_PREREQFUNC_ABORT;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A chunk that would pass the cap is dropped whole: with a 1 MiB cap, 1,048,000 bytes held and
    // a 1,000-byte chunk overflow. A cap of 0 refuses any non-empty body.
    if (transfer.body.size() + n > transfer.cap) {
        transfer.overflowed = true;
        return 0; // ends the transfer
    }
    transfer.body.append(data, n);
    return n;
}

// The last word on where a connection goes: whatever the URL or a resolver said, only loopback.
curl_socket_t openLoopbackSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
    // Called for each address libcurl tries, including both addresses of the localhost resolve
    // entry.
    if (!isLoopbackSocket(&address->addr)) {
        static_cast<Transfer*>(user)->refusedSocket = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps the socket out of any program this process later starts.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void initializeCurl() {
    // curl_global_init is not thread-safe, so every transfer goes through one once_flag.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

curl_slist* append(curl_slist* list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    // A null return is turned into bad_alloc instead of being kept as an empty header list.
    if (!next) throw std::bad_alloc();
    return next;
}

} // namespace

std::optional<uid_t> loopbackServerOwner(std::string_view server, int serverPort, std::string_view client,
                                         int clientPort) {
    // Rows are matched by numeric address, so a name such as localhost yields nothing.
    const auto serverAddress = numericAddress(server), clientAddress = numericAddress(client);
    if (!serverAddress || !clientAddress) return std::nullopt;
    std::optional<uid_t> listener;
    // An IPv4 connection to a socket opened as IPv6 is listed in tcp6 under its mapped address,
    // which is why both tables are read and all addresses compare in mapped form.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, owner;
            // The eighth field is the owning uid; a row that doesn't split into eight fields is
            // skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
                continue;
            const auto here = procEndpoint(local), there = procEndpoint(remote);
            uid_t uid = 0;
            if (!here || !there || here->second != serverPort ||
                std::from_chars(owner.data(), owner.data() + owner.size(), uid).ec != std::errc())
                continue;
            // The server's end of this very connection says who accepted it.
            if (here->first == *serverAddress && there->first == *clientAddress &&
                there->second == clientPort)
                return uid;
            // State 0A is a listening socket; the first one on the server's address or a wildcard
            // is kept in case the accepted socket is not listed.
            if (state == "0A" && (here->first == *serverAddress || isUnspecified(here->first)) && !listener)
                listener = uid;
        }
    }
    // Nothing when neither the connection nor a listener matched; checkServerOwner then refuses
    // the server.
    return listener;
}

std::optional<LoopbackAddress> parseLoopbackAddress(std::string_view url) {
    // Printable ASCII only: no spaces, controls or look-alike letters.
    if (url.empty() || url.size() > 2048 ||
        !std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return std::nullopt;
    LoopbackAddress address;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return std::nullopt;
    std::string scheme(url.substr(0, schemeEnd));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (scheme != "http" && scheme != "https") return std::nullopt;
    address.scheme = scheme;
    std::string_view rest = url.substr(schemeEnd + 3);
    // A query, fragment or backslash anywhere after the scheme rejects the URL, even inside the
    // path.
    if (rest.find_first_of("?#\\") != std::string_view::npos) return std::nullopt;
    const std::string_view authority = rest.substr(0, rest.find('/'));
    // '@' would bring user info and '%' an encoded or zone-scoped host, so the authority may hold
    // neither.
    if (authority.find('@') != std::string_view::npos || authority.find('%') != std::string_view::npos)
        return std::nullopt;

    std::string_view host;
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        // Only nothing, or ':' and a port, may follow the bracket; a bare ':' is refused.
        if ((!after.empty() && !after.starts_with(':')) || after == ":") return std::nullopt;
        if (!after.empty()) port = after.substr(1);
        // Only [::1] exactly; a longer spelling such as [0:0:0:0:0:0:0:1] is refused.
        if (host != "[::1]") return std::nullopt;
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
        std::string lower(host);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower != "localhost" && !isLoopbackIPv4(host)) return std::nullopt;
        // localhost is stored lowercase; an IPv4 host is kept as written, which isLoopbackIPv4 has
        // limited to canonical digits.
        host = lower == "localhost" ? std::string_view("localhost") : host;
    }
    address.host = std::string(host);
    if (authority.find(':') != std::string_view::npos && !authority.starts_with('[') && port.empty())
        return std::nullopt;
    if (!port.empty()) {
        // At most five digits, then 1 to 65535: "0" and "70000" both fail.
        if (!isDigits(port) || port.size() > 5) return std::nullopt;
        std::from_chars(port.data(), port.data() + port.size(), address.port);
        if (address.port < 1 || address.port > 65535) return std::nullopt;
    } else {
        address.port = scheme == "https" ? 443 : 80;
    }
    return address;
}

HttpReply loopbackTransfer(const TransferRequest& request, std::stop_token stop) {
    // Checked on every request, not only when the address is stored.
    const auto address = parseLoopbackAddress(request.url);
    if (!address) throw ModelError(ModelError::Kind::notConfigured);
    checkCancelled(stop);
    initializeCurl();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw std::bad_alloc();

    Transfer transfer;
    transfer.cap = request.replyCap;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are not followed; a 3xx comes back as its status for the caller to judge.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An http_proxy or all_proxy variable never routes this traffic anywhere.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // An empty proxy turns off proxy use, and NOPROXY "*" keeps every host off one.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    // Timeouts then don't rely on signals, which matters when several threads transfer at once.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectLimit.count()));
    // Without totalLimit only the connect limit applies, and the stop token is the only bound on a
    // slow reply.
    if (request.totalLimit)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalLimit->count()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, openLoopbackSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &transfer);
    // Loopback ports are not per user: another user's server could listen first and hear the transcript
    // and the key.
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, checkServerOwner);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &transfer);

    std::unique_ptr<curl_slist, ListDeleter> resolve;
    if (address->host == "localhost") {
        // No name lookup: localhost is this computer.
        const std::string port = std::to_string(address->port);
        resolve.reset(append(nullptr, "localhost:" + port + ":127.0.0.1,[::1]"));
        curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    }
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        // curl_slist_append returns the list's head, the very pointer headers holds; releasing
        // first keeps reset from freeing the list it is handed back.
        curl_slist* next = append(headers.get(), line);
        (void)headers.release();
        headers.reset(next);
    };
    addHeader("Accept: application/json");
    // An empty Expect header keeps libcurl from waiting for 100-continue before sending a larger
    // body.
    addHeader("Expect:");
    if (request.postBody) addHeader("Content-Type: application/json");
    if (!request.apiKey.empty()) addHeader("Authorization: Bearer " + request.apiKey);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    if (request.postBody) {
        // The body is not copied, so request.postBody must outlive the transfer; its size is given
        // explicitly rather than measured.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.postBody->data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.postBody->size()));
    }

    curl_multi_add_handle(multi.get(), e);
    CURLcode result = CURLE_OK;
    bool done = false;
    {
        // A stop wakes the poll at once; the handle is removed before the multi handle goes.
        CURLM* m = multi.get();
        // If stop was already requested, the callback runs here at once, and the loop's stop check
        // still ends it.
        std::stop_callback wake(stop, [m] { curl_multi_wakeup(m); });
        while (!done) {
            int running = 0;
            curl_multi_perform(m, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m, &queued))
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                    done = true;
                }
            if (done) break;
            if (stop.stop_requested()) break;
            // Waits at most a second, or until a stop wakes it.
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
    }
    // Removed on every path, before the unique_ptrs free the multi handle and then the easy one.
    curl_multi_remove_handle(multi.get(), e);
    // The loop ends without a DONE message only when stop was requested.
    if (!done) throw Cancelled{};

    // The callbacks' flags outrank libcurl's result, which after their abort is only a generic
    // error.
    if (transfer.foreignServer) throw ModelError(ModelError::Kind::otherUser, transfer.serverPort);
    if (transfer.overflowed) throw ModelError(ModelError::Kind::tooLong);
    if (result != CURLE_OK) throw ModelError(ModelError::Kind::unreachable);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Any status is returned, errors and redirects included; the caller decides what it means.
    return {status, std::move(transfer.body)};
}

} // namespace oskel
