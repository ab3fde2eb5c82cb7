#pragma once

// A stand-in for a local OpenAI-compatible server, for tests and benchmarks: POSIX sockets on 127.0.0.1 at a
// port of its own, scripted replies per path, delays held by latches the test releases, and a log of what
// it was sent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oskel::testing {

// Holds replies until the test releases it (or the server stops).
class ReplyLatch {
public:
    void release();
    // True once released; false when the server stopped first.
    bool wait();
    void abandon();

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool released_ = false;
    bool abandoned_ = false;
};

class FakeModelServer {
public:
    enum class Mode {
        answer,       // status, headers and body, then close
        hang,         // reads the request, answers nothing until the server stops
        drip,         // sends the body a byte at a time, slowly, for as long as the server lives
        closeMidReply // announces the body, sends a part, then closes
    };

    struct Reply {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        Mode mode = Mode::answer;
        std::shared_ptr<ReplyLatch> hold; // answered only once released
    };

    struct Request {
        std::string method;
        std::string path;
        std::map<std::string, std::string> headers; // names in lower case
        std::string body;
    };

    FakeModelServer();
    ~FakeModelServer();
    FakeModelServer(const FakeModelServer&) = delete;
    FakeModelServer& operator=(const FakeModelServer&) = delete;

    int port() const { return port_; }
    // The base address clients are given: http://127.0.0.1:PORT/v1
    std::string base() const;

    // What a path (e.g. "/v1/models") answers from now on; unknown paths answer 404.
    void reply(const std::string& path, Reply reply);
    // What a path answers from now on, chosen per request (called on the server's threads, one at a time);
    // it takes precedence over reply().
    void respond(const std::string& path, std::function<Reply(const Request&)> responder);
    // A chat-completion reply whose message content is `content`.
    static Reply chat(const std::string& content);
    // A model listing of `ids`.
    static Reply models(const std::vector<std::string>& ids);
    void releaseAll(); // every held latch

    std::vector<Request> requests() const;
    std::size_t connections() const;
    // Waits until `count` requests have arrived, at most `bound`.
    bool waitForRequests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(30)) const;

    // A port on 127.0.0.1 where nothing listens (bound, then closed).
    static int unusedPort();

    // Stops listening, as a server that was shut down: new connections are refused (requests already
    // taken are still answered). start() listens again on the same port, with the same replies.
    void stop();
    void start();

private:
    void listen(int port);
    void acceptLoop(int listener);
    void serve(int socket);

    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    mutable std::condition_variable woken_;
    bool stopping_ = false;
    std::map<std::string, Reply> replies_;
    std::map<std::string, std::function<Reply(const Request&)>> responders_;
    std::mutex responderMutex_;                        // one responder call at a time
    std::vector<std::shared_ptr<ReplyLatch>> latches_; // every one handed over, abandoned at the end
    std::vector<Request> requests_;
    std::vector<int> open_;
    std::size_t connections_ = 0;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

} // namespace oskel::testing
