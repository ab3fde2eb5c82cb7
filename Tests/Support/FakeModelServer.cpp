/*
 * Serves set HTTP/1.1 replies on a loopback port for tests of model clients. An accept thread
 * gives each connection its own worker thread, which reads one request, records it, picks a reply
 * by path, answers and closes the connection. A reply comes from reply() or from a respond()
 * callback. It can carry a ReplyLatch that holds it back until released or abandoned, and a mode
 * that answers in full, cuts the body in half, drips it a byte at a time or hangs until shutdown.
 * mutex_ guards the tables, requests, open sockets, latches, workers and stopping_. woken_ wakes
 * both request waiters and stalled workers.
 */
#include "FakeModelServer.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstdint>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace oskel::testing {

namespace {

// This gives the status line's reason phrase. Codes not listed here get "Status".
const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool sendAll(int socket, std::string_view data) {
    while (!data.empty()) {
        // send may write only part of the data, so the loop resends the rest. MSG_NOSIGNAL turns a
        // closed peer into a false return instead of SIGPIPE.
        const ssize_t n = ::send(socket, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string lower(std::string text) {
    // Each char is passed to tolower as unsigned char, so bytes above 127 are valid input.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// One request off the socket; false when the peer went away first.
bool readRequest(int socket, FakeModelServer::Request& request) {
    std::string data;
    char buffer[65536];
    std::size_t headerEnd = std::string::npos;
    // Reading continues until the blank line that ends the header. Bytes already read past it
    // belong to the body.
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    // For the request line "POST /v1/chat/completions HTTP/1.1", method is "POST" and path is
    // "/v1/chat/completions".
    const auto space1 = first.find(' ');
    const auto space2 = first.find(' ', space1 + 1);
    request.method = first.substr(0, space1);
    request.path = first.substr(space1 + 1, space2 - space1 - 1);
    std::size_t length = 0;
    // lineEnd starts at the end of the request line, and each pass takes the next header line. The
    // last line has no "\r\n", so next is npos and substr keeps the rest.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const std::size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line =
            head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // Header names are stored in lower case, so lookups in headers must use lower case. A
            // repeated header keeps its last value.
            const std::string name = lower(line.substr(0, colon));
            // std::stoul throws on a value that is not a number.
            if (name == "content-length") length = std::stoul(value);
            request.headers[name] = value;
        }
        lineEnd = next;
    }
    std::string body = data.substr(headerEnd + 4);
    // Without a Content-Length, length stays 0 and the body is whatever arrived with the header.
    // Bytes beyond length are kept.
    while (body.size() < length) {
        const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        body.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = std::move(body);
    return true;
}

} // namespace

void ReplyLatch::release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    woken_.notify_all();
}

void ReplyLatch::abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    woken_.notify_all();
}

bool ReplyLatch::wait() {
    std::unique_lock lock(mutex_);
    woken_.wait(lock, [this] { return released_ || abandoned_; });
    // wait() returns true only if the latch was released. Abandoned alone gives false, and if both
    // happened, release wins.
    return released_;
}

FakeModelServer::FakeModelServer() {
    // Port 0 lets the system pick a free port. listen() reads the chosen port back into port_.
    listen(0);
}

void FakeModelServer::listen(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The same port again after stop(), while its earlier connections still wait out their close.
    const int reuse = 1;
    if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Any failure closes the socket and throws, leaving listener_ at -1 so stop() and start() see
    // no listener.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        throw std::runtime_error("the fake model server can't listen");
    }
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // The thread gets its own copy of the descriptor, so a later listen() that replaces listener_
    // does not change the loop already running.
    acceptor_ = std::thread([this, listener = listener_] { acceptLoop(listener); });
}

void FakeModelServer::stop() {
    if (listener_ < 0) return;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    listener_ = -1;
}

void FakeModelServer::start() {
    // start() reopens on the same port_ after stop(), and does nothing while already listening.
    if (listener_ < 0) listen(port_);
}

FakeModelServer::~FakeModelServer() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        // stopping_ is set under the lock, so acceptLoop closes anything it accepts from now on.
        // Shutting the open sockets ends blocked reads, abandoning latches frees held replies, and
        // the notify ends hang and drip waits.
        stopping_ = true;
        for (const int socket : open_)
            ::shutdown(socket, SHUT_RDWR);
        for (const auto& latch : latches_)
            latch->abandon();
        woken_.notify_all();
    }
    stop();
    {
        std::lock_guard lock(mutex_);
        // Once stop() has joined the acceptor, workers_ can no longer grow. The workers are joined
        // outside the lock because each one takes mutex_ when it finishes.
        workers.swap(workers_);
    }
    for (auto& worker : workers)
        worker.join();
}

std::string FakeModelServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

void FakeModelServer::reply(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    // The latch is recorded so releaseAll() and the destructor reach it. A later reply for the
    // same path replaces the reply, but the old latch stays recorded.
    if (reply.hold) latches_.push_back(reply.hold);
    replies_[path] = std::move(reply);
}

void FakeModelServer::respond(const std::string& path, std::function<Reply(const Request&)> responder) {
    std::lock_guard lock(mutex_);
    // A responder for a path takes precedence over a set reply for that path (see serve).
    responders_[path] = std::move(responder);
}

FakeModelServer::Reply FakeModelServer::chat(const std::string& content) {
    // The body is a chat completion with a single choice, whose message holds content.
    nlohmann::json body = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"choices",
                            {{{"index", 0},
                              {"message", {{"role", "assistant"}, {"content", content}}},
                              {"finish_reason", "stop"}}}}};
    return {200, body.dump(), {{"Content-Type", "application/json"}}, Mode::answer, nullptr};
}

FakeModelServer::Reply FakeModelServer::models(const std::vector<std::string>& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const auto& id : ids)
        data.push_back({{"id", id}, {"object", "model"}});
    return {200,
            nlohmann::json{{"object", "list"}, {"data", data}}.dump(),
            {{"Content-Type", "application/json"}},
            Mode::answer,
            nullptr};
}

void FakeModelServer::releaseAll() {
    std::lock_guard lock(mutex_);
    for (const auto& latch : latches_)
        latch->release();
}

std::vector<FakeModelServer::Request> FakeModelServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeModelServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

bool FakeModelServer::waitForRequests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // requests_ is never cleared, so count is the total number of requests since the server was
    // made.
    return woken_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

int FakeModelServer::unusedPort() {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(socket);
    return ntohs(address.sin_port);
}

void FakeModelServer::acceptLoop(int listener) {
    for (;;) {
        const int socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        // The lock is taken after accept, so checking stopping_ and recording the socket and
        // worker happen atomically with respect to the destructor.
        std::lock_guard lock(mutex_);
        if (socket < 0 || stopping_) {
            if (socket >= 0) ::close(socket);
            return;
        }
        ++connections_;
        open_.push_back(socket);
        workers_.emplace_back([this, socket] { serve(socket); });
    }
}

void FakeModelServer::serve(int socket) {
    Request request;
    if (readRequest(socket, request)) {
        // A path with no reply and no responder gets 404 with a JSON error.
        Reply reply{404, R"({"error":{"message":"not found"}})", {}, Mode::answer, nullptr};
        std::function<Reply(const Request&)> responder;
        {
            std::lock_guard lock(mutex_);
            // The request is recorded and waiters are woken before the reply is chosen. A request
            // that is held or never answered therefore still counts.
            requests_.push_back(request);
            woken_.notify_all();
            if (const auto found = replies_.find(request.path); found != replies_.end())
                reply = found->second;
            if (const auto found = responders_.find(request.path); found != responders_.end())
                responder = found->second;
        }
        if (responder) {
            // The responder runs without mutex_, so it may call methods that lock it, such as
            // requests(). responderMutex_ keeps two responders from running at once.
            std::lock_guard lock(responderMutex_);
            reply = responder(request);
            std::lock_guard held(mutex_);
            if (reply.hold) {
                latches_.push_back(reply.hold);
                // A server already stopping has abandoned the latches it knew: this one too, or its worker
                // would wait on it for ever.
                if (stopping_) reply.hold->abandon();
            }
        }
        // An abandoned latch sends nothing, and the connection is simply closed below.
        const bool go = !reply.hold || reply.hold->wait();
        if (go && reply.mode == Mode::hang) {
            std::unique_lock lock(mutex_);
            // A hanging reply waits until the destructor sets stopping_.
            woken_.wait(lock, [this] { return stopping_; });
        } else if (go) {
            std::string head =
                "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
            for (const auto& [name, value] : reply.headers)
                head += name + ": " + value + "\r\n";
            // Content-Length always states the full body, so closeMidReply leaves the client short
            // of the stated length.
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            if (reply.mode == Mode::answer) {
                sendAll(socket, head + reply.body);
            } else if (reply.mode == Mode::closeMidReply) {
                sendAll(socket, head + reply.body.substr(0, reply.body.size() / 2));
            } else { // drip
                bool sent = sendAll(socket, head);
                // Drip sends one byte every 100 ms and stops early once stopping_ is set or a send
                // fails.
                for (std::size_t i = 0; sent && i < reply.body.size(); ++i) {
                    std::unique_lock lock(mutex_);
                    if (woken_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; }))
                        break;
                    lock.unlock();
                    sent = sendAll(socket, std::string_view(reply.body).substr(i, 1));
                }
            }
        }
    }
    std::lock_guard lock(mutex_);
    // The socket is removed from open_ under the lock before closing, so the destructor never
    // shuts a descriptor this worker has already closed.
    open_.erase(std::remove(open_.begin(), open_.end(), socket), open_.end());
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

} // namespace oskel::testing
