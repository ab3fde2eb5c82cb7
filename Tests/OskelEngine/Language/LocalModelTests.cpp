// The loopback client against a fake server in the test: which addresses are refused, what each kind of
// request sends, how transport failures read, and what a probe makes of the server's answers.

#include "FakeModelServer.hpp"
#include "Language/LocalModel.hpp"
#include "TestSupport.hpp"
#include "Values/Cancellation.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace oskel;
using nlohmann::json;
using oskel::testing::FakeModelServer;
using oskel::testing::ReplyLatch;

namespace {

using oskel::test::ScopedEnv;

LocalModel clientOf(const FakeModelServer& server, std::string model = "m1", LocalModelLimits limits = {}) {
    return LocalModel(LocalModelConfig{server.base(), std::move(model), {}, {}}, limits);
}

ModelError::Kind requestFailure(const std::function<void()>& request) {
    try {
        request();
    } catch (const ModelError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return ModelError::Kind::badAnswer;
}

TEST(LocalModelAddress, OnlyLoopbackAddressesPass) {
    const char* accepted[] = {
        "http://127.0.0.1:8080/v1",  "http://localhost:11434/v1", "https://LOCALHOST/v1",
        "http://[::1]:1234/v1",      "http://127.1.2.3/",         "HTTP://127.0.0.1:8080",
        "http://127.0.0.1:8080/v1/",
    };
    for (const char* url : accepted)
        EXPECT_EQ(LocalModel::checkAddress(url), std::nullopt) << url;

    const char* refused[] = {
        "",
        "127.0.0.1:8080",
        "ftp://127.0.0.1/v1",
        "file:///tmp/socket",
        "http://0.0.0.0:8080/v1",
        "http://[::ffff:127.0.0.1]:8080/v1",
        "http://127.0.0.1.example.com/v1",
        "http://2130706433/v1",
        "http://0x7f000001/v1",
        "http://0x7f.0.0.1/v1",
        "http://0177.0.0.1/v1",
        "http://127.1/v1",
        "http://user:pass@127.0.0.1/v1",
        "http://user@localhost/v1",
        "http://localhost.:8080/v1",
        "http://example.com/v1",
        "http://192.168.1.2:8080/v1",
        "http://127.0.0.1@example.com/v1",
        "http://example.com#@127.0.0.1/v1",
        "http://127.0.0.1:8080/v1?x=1",
        "http://127.0.0.1:99999/v1",
        "http://127.0.0.1:/v1",
        "http://[::1]:/v1",
        "http://[0:0:0:0:0:0:0:2]/v1",
        "http://127.0.0.1 /v1",
        "http://127.0.0.256/v1",
        "http://localhost%2eexample.com/v1",
        "http://127.0.0.1\\@example.com/",
    };
    for (const char* url : refused)
        EXPECT_EQ(LocalModel::checkAddress(url),
                  "Only an address on this computer can be used (localhost, 127.0.0.1 or ::1).")
            << url;
}

// A small guided type of the test's own.
GuidedType titleType() {
    return GuidedType("Title").text("title", "The title.").textList("tags", "Tags.", 3);
}

TEST(LocalModelRequest, EachKindSendsItsOptions) {
    struct Row {
        const ModelRequestKind& kind;
        bool guided;
        const char* model;
        json options; // the sampling fields expected, and only those
    };
    const Row rows[] = {
        {ModelRequests::showNotesPart, true, "m1", {{"temperature", 0}}},
        {ModelRequests::showNotesWhole, true, "m1", {{"temperature", 0}}},
        {ModelRequests::showNotesTags, true, "tagger", json::object()},
        {ModelRequests::soundRequest, true, "m1", {{"temperature", 0}}},
        {ModelRequests::setupExplanation, false, "m1", {{"temperature", 0}, {"max_tokens", 80}}},
    };
    for (const auto& row : rows) {
        FakeModelServer server;
        server.reply("/v1/models", FakeModelServer::models({"m1", "tagger"}));
        server.reply("/v1/chat/completions",
                     FakeModelServer::chat(row.guided ? R"({"title":"T","tags":["a"]})" : "Plain answer."));
        const LocalModel client(LocalModelConfig{server.base(), "m1", "tagger", {}});
        const std::string instructions = "Be brief.\nUse \"quotes\" as given.";
        const std::string prompt = "Describe this part of the recording.\n<transcript>\nhi\n</transcript>";
        if (row.guided) {
            const auto answer =
                client.generate(titleType(), instructions, prompt, row.kind.options, row.kind.use, {});
            EXPECT_EQ(answer.dump(), R"({"title":"T","tags":["a"]})") << row.kind.name;
        } else {
            EXPECT_EQ(client.respond(instructions, prompt, row.kind.options, {}), "Plain answer.")
                << row.kind.name;
        }

        const auto requests = server.requests();
        const auto& chat = requests.back();
        EXPECT_EQ(chat.method, "POST");
        EXPECT_EQ(chat.path, "/v1/chat/completions");
        EXPECT_EQ(chat.headers.count("authorization"), 0u) << row.kind.name;
        const json body = json::parse(chat.body);
        EXPECT_EQ(body["model"], row.model) << row.kind.name;
        EXPECT_EQ(body["stream"], false);
        json messages = json::array({{{"role", "system"}, {"content", instructions}}});
        if (row.guided)
            messages.push_back(
                {{"role", "system"},
                 {"content", "Answer with JSON matching this schema:\n" + titleType().schema().dump()}});
        messages.push_back({{"role", "user"}, {"content", prompt}});
        EXPECT_EQ(body["messages"], messages) << row.kind.name;
        if (row.guided) {
            // The schema goes as sent, keys in declaration order.
            const auto sent = nlohmann::ordered_json::parse(chat.body)["response_format"];
            EXPECT_EQ(sent.dump(),
                      (nlohmann::ordered_json{
                           {"type", "json_schema"},
                           {"json_schema",
                            {{"name", "Title"}, {"strict", true}, {"schema", titleType().schema()}}}})
                          .dump())
                << row.kind.name;
        } else {
            EXPECT_FALSE(body.contains("response_format"));
        }
        json sampling = json::object();
        for (const char* field : {"temperature", "max_tokens", "top_k", "top_p", "seed", "n"})
            if (body.contains(field)) sampling[field] = body[field];
        EXPECT_EQ(sampling, row.options) << row.kind.name;
    }
}

TEST(LocalModelRequest, BearerOnlyFromTheEnvironment) {
    FakeModelServer server;
    server.reply("/v1/chat/completions", FakeModelServer::chat("ok"));
    {
        const ScopedEnv key("VANTOR_LLM_API_KEY", "sk-test-123");
        const LocalModel client(LocalModelConfig{server.base(), "m1", {}, "stored-key"}.withEnvironment());
        client.respond("i", "p", GenerationOptions::greedySampling(), {});
    }
    {
        const ScopedEnv key("VANTOR_LLM_API_KEY", nullptr);
        const LocalModel client(LocalModelConfig{server.base(), "m1", {}, "stored-key"}.withEnvironment());
        client.respond("i", "p", GenerationOptions::greedySampling(), {});
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-test-123");
    EXPECT_EQ(requests[1].headers.count("authorization"), 0u);
}

TEST(LocalModelRequest, EnvironmentReplacesTheStoredAddressAndModel) {
    const ScopedEnv endpoint("VANTOR_LLM_ENDPOINT", "http://localhost:9/v1");
    const ScopedEnv model("VANTOR_LLM_MODEL", "env-model");
    const auto config = LocalModelConfig{"http://127.0.0.1:8080/v1", "stored", "tags", {}}.withEnvironment();
    EXPECT_EQ(config.endpoint, "http://localhost:9/v1");
    EXPECT_EQ(config.model, "env-model");
    EXPECT_EQ(config.taggingModel, "tags");
}

TEST(LocalModelRequest, FirstListedModelWhenNoneIsSet) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"first", "second"}));
    server.reply("/v1/chat/completions", FakeModelServer::chat("ok"));
    clientOf(server, "").respond("i", "p", {}, {});
    EXPECT_EQ(json::parse(server.requests().back().body)["model"], "first");
}

TEST(LocalModelRequest, TaggingModelNotListedMakesNoRequest) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"m1"}));
    server.reply("/v1/chat/completions", FakeModelServer::chat(R"({"title":"T","tags":[]})"));
    const LocalModel client(LocalModelConfig{server.base(), "m1", "tagger", {}});
    EXPECT_EQ(
        requestFailure([&] { client.generate(titleType(), "i", "p", {}, ModelUse::contentTagging, {}); }),
        ModelError::Kind::modelMissing);
    for (const auto& request : server.requests())
        EXPECT_NE(request.path, "/v1/chat/completions");
}

TEST(LocalModelTransport, FailuresReadAsTheirKind) {
    struct Row {
        const char* name;
        FakeModelServer::Reply reply;
        ModelError::Kind kind;
        const char* description;
    };
    FakeModelServer::Reply closing = FakeModelServer::chat("a fairly long answer that is cut off");
    closing.mode = FakeModelServer::Mode::closeMidReply;
    const Row rows[] = {
        {"server error",
         {500, R"({"error":"x"})", {}, FakeModelServer::Mode::answer, nullptr},
         ModelError::Kind::httpStatus,
         "the server answered with an error (HTTP 500)."},
        {"still loading",
         {503, R"({"error":{"message":"Loading model"}})", {}, FakeModelServer::Mode::answer, nullptr},
         ModelError::Kind::httpStatus,
         "the server answered with an error (HTTP 503)."},
        {"closed mid-reply", closing, ModelError::Kind::unreachable, "the server couldn't be reached."},
        {"a 2 MB body", FakeModelServer::chat(std::string(2 << 20, 'x')), ModelError::Kind::tooLong,
         "its answer was too long."},
        {"not the expected form", FakeModelServer::chat("Sure, here you go"), ModelError::Kind::badAnswer,
         "its answer didn't match the expected form."},
        {"no choices",
         {200, R"({"object":"chat.completion"})", {}, FakeModelServer::Mode::answer, nullptr},
         ModelError::Kind::badAnswer,
         "its answer didn't match the expected form."},
    };
    for (const auto& row : rows) {
        FakeModelServer server;
        server.reply("/v1/chat/completions", row.reply);
        try {
            clientOf(server).generate(titleType(), "i", "p", {}, ModelUse::general, {});
            ADD_FAILURE() << row.name << " did not fail";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), row.kind) << row.name;
            EXPECT_STREQ(error.what(), row.description) << row.name;
        }
    }

    const LocalModel refused(LocalModelConfig{
        "http://127.0.0.1:" + std::to_string(FakeModelServer::unusedPort()) + "/v1", "m1", {}, {}});
    EXPECT_EQ(requestFailure([&] { refused.respond("i", "p", {}, {}); }), ModelError::Kind::unreachable);
    const LocalModel elsewhere(LocalModelConfig{"http://192.0.2.1/v1", "m1", {}, {}});
    EXPECT_EQ(requestFailure([&] { elsewhere.respond("i", "p", {}, {}); }), ModelError::Kind::notConfigured);
}

TEST(LocalModelTransport, RedirectIsNotFollowed) {
    FakeModelServer target;
    target.reply("/v1/chat/completions", FakeModelServer::chat("followed"));
    FakeModelServer server;
    server.reply("/v1/chat/completions", {302,
                                          "",
                                          {{"Location", target.base() + "/chat/completions"}},
                                          FakeModelServer::Mode::answer,
                                          nullptr});
    try {
        clientOf(server).respond("i", "p", {}, {});
        ADD_FAILURE() << "the redirect was followed";
    } catch (const ModelError& error) {
        EXPECT_EQ(error.kind(), ModelError::Kind::httpStatus);
        EXPECT_EQ(error.status(), 302);
    }
    EXPECT_EQ(target.connections(), 0u);
}

TEST(LocalModelTransport, ProxyVariablesAreIgnored) {
    FakeModelServer proxy;
    FakeModelServer server;
    server.reply("/v1/chat/completions", FakeModelServer::chat("direct"));
    const std::string proxyAddress = "http://127.0.0.1:" + std::to_string(proxy.port());
    const ScopedEnv http("http_proxy", proxyAddress.c_str());
    const ScopedEnv https("https_proxy", proxyAddress.c_str());
    const ScopedEnv all("ALL_PROXY", proxyAddress.c_str());
    const ScopedEnv none("no_proxy", nullptr);
    EXPECT_EQ(clientOf(server).respond("i", "p", {}, {}), "direct");
    EXPECT_EQ(proxy.connections(), 0u);
}

TEST(LocalModelTransport, StopAbortsAHangingOrDrippingRequest) {
    FakeModelServer::Reply drip = FakeModelServer::chat(std::string(4000, 'x'));
    drip.mode = FakeModelServer::Mode::drip;
    for (const auto& reply :
         {FakeModelServer::Reply{200, "", {}, FakeModelServer::Mode::hang, nullptr}, drip}) {
        FakeModelServer server;
        server.reply("/v1/chat/completions", reply);
        std::stop_source stop;
        auto request =
            std::async(std::launch::async, [&] { clientOf(server).respond("i", "p", {}, stop.get_token()); });
        ASSERT_TRUE(server.waitForRequests(1));
        stop.request_stop();
        // Returns without the server ever answering: the server lives on until the end of the scope.
        EXPECT_THROW(request.get(), Cancelled);
    }
}

TEST(LocalModelProbe, StatesFromTheServersAnswers) {
    struct Row {
        const char* name;
        std::string model;
        FakeModelServer::Reply listing;
        ModelAvailability state;
        std::string modelId;
    };
    const Row rows[] = {
        {"configured model listed", "m2", FakeModelServer::models({"m1", "m2"}), ModelAvailability::available,
         "m2"},
        {"none configured: the first", "", FakeModelServer::models({"m1", "m2"}),
         ModelAvailability::available, "m1"},
        {"configured model not yet listed", "m3", FakeModelServer::models({"m1"}),
         ModelAvailability::notReady, ""},
        {"nothing listed yet", "", FakeModelServer::models({}), ModelAvailability::notReady, ""},
        {"503",
         "m1",
         {503, "{}", {}, FakeModelServer::Mode::answer, nullptr},
         ModelAvailability::notReady,
         ""},
        {"llama-server loading",
         "m1",
         {500,
          R"({"error":{"code":503,"message":"Loading model"}})",
          {},
          FakeModelServer::Mode::answer,
          nullptr},
         ModelAvailability::notReady,
         ""},
        {"another error",
         "m1",
         {404, "{}", {}, FakeModelServer::Mode::answer, nullptr},
         ModelAvailability::unavailable,
         ""},
        {"not a listing",
         "m1",
         {200, "<html>", {}, FakeModelServer::Mode::answer, nullptr},
         ModelAvailability::unavailable,
         ""},
        {"listing over 256 KB", "m1",
         FakeModelServer::models(std::vector<std::string>(20000, "model-name-x")),
         ModelAvailability::unavailable, ""},
    };
    for (const auto& row : rows) {
        FakeModelServer server;
        server.reply("/v1/models", row.listing);
        const auto probe = clientOf(server, row.model).probe({});
        EXPECT_EQ(probe.state, row.state) << row.name;
        EXPECT_EQ(probe.modelId, row.modelId) << row.name;
    }
}

TEST(LocalModelProbe, UnreachableServers) {
    const LocalModel refused(LocalModelConfig{
        "http://127.0.0.1:" + std::to_string(FakeModelServer::unusedPort()) + "/v1", {}, {}, {}});
    EXPECT_EQ(refused.probe({}).state, ModelAvailability::notAnswering);

    // A hanging server: the probe's own limit ends it (shortened here; the wait is not measured).
    FakeModelServer server;
    server.reply("/v1/models", {200, "", {}, FakeModelServer::Mode::hang, nullptr});
    LocalModelLimits limits;
    limits.probe = std::chrono::milliseconds(200);
    EXPECT_EQ(clientOf(server, "m1", limits).probe({}).state, ModelAvailability::notAnswering);

    EXPECT_EQ(LocalModel(LocalModelConfig{}).probe({}).state, ModelAvailability::notConfigured);
    EXPECT_EQ(LocalModel(LocalModelConfig{"http://10.0.0.1:8080/v1", {}, {}, {}}).probe({}).state,
              ModelAvailability::notConfigured);
}

TEST(LocalModelProbe, FindsServersOnTheGivenPorts) {
    FakeModelServer llama;
    llama.reply("/v1/models", FakeModelServer::models({"qwen"}));
    FakeModelServer other; // answers 404 to everything: not a model server
    FakeModelServer ollama;
    ollama.reply("/v1/models", FakeModelServer::models({"llama3"}));
    const int nothing = FakeModelServer::unusedPort();
    const auto found = findLocalServers({ollama.port(), nothing, other.port(), llama.port()}, {});
    EXPECT_EQ(found, (std::vector<std::string>{ollama.base(), llama.base()}));
    EXPECT_EQ(usualModelPorts, (std::vector<int>{8080, 11434, 1234}));
}

} // namespace

namespace {

// A uid no account of this computer has: a second user made for the test, without touching the user list.
uid_t unusedUid() {
    for (uid_t uid = 64000; uid < 65000; ++uid)
        if (!::getpwuid(uid)) return uid;
    return 0;
}

// A server run by `uid` in a child process: it listens on `bindAddress` and reports every byte it receives
// through `heard`.
struct OtherUsersServer {
    pid_t child = -1;
    int port = 0;
    int heard = -1;

    OtherUsersServer(uid_t uid, const char* bindAddress, bool ipv6) {
        int ready[2], said[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(said, O_CLOEXEC) != 0) return;
        child = ::fork();
        if (child == 0) {
            // Only system calls from here on: the test program has other threads.
            ::close(ready[0]);
            ::close(said[0]);
            if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
            const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
            sockaddr_storage address{};
            socklen_t length = 0;
            if (ipv6) {
                auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
                in6->sin6_family = AF_INET6;
                ::inet_pton(AF_INET6, bindAddress, &in6->sin6_addr);
                length = sizeof(sockaddr_in6);
                const int both = 0; // "::" takes IPv4 too
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
            } else {
                auto* in = reinterpret_cast<sockaddr_in*>(&address);
                in->sin_family = AF_INET;
                ::inet_pton(AF_INET, bindAddress, &in->sin_addr);
                length = sizeof(sockaddr_in);
            }
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 4) != 0)
                ::_exit(3);
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
            const int bound = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
            [[maybe_unused]] auto n = ::write(ready[1], &bound, sizeof bound);
            // Each connection: what comes within a moment is reported, then it is hung up on, so a
            // client that sent something fails instead of waiting for an answer.
            for (;;) {
                const int peer = ::accept(fd, nullptr, nullptr);
                if (peer < 0) ::_exit(0);
                char buffer[4096];
                pollfd wait{peer, POLLIN, 0};
                int limit = 3000;
                while (::poll(&wait, 1, limit) > 0) {
                    const ssize_t got = ::read(peer, buffer, sizeof buffer);
                    if (got <= 0) break;
                    n = ::write(said[1], buffer, static_cast<std::size_t>(got));
                    limit = 100;
                }
                ::close(peer);
            }
        }
        ::close(ready[1]);
        ::close(said[1]);
        heard = said[0];
        if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(ready[0]);
    }
    ~OtherUsersServer() {
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (heard >= 0) ::close(heard);
    }
    std::string received() {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        child = -1;
        std::string out;
        char buffer[4096];
        for (ssize_t got; (got = ::read(heard, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(got));
        return out;
    }
};

} // namespace

// Loopback ports are not per user: a server another user started first on the address's port gets neither
// the request nor the key, whichever way it listens, and the probe says whose it is.
TEST(LocalModelTransport, AServerOfAnotherUserHearsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a server as a second user";
    const uid_t other = unusedUid();
    ASSERT_NE(other, 0u);
    struct Row {
        const char* bindAddress;
        bool ipv6;
        const char* host;
    };
    for (const Row& row : {Row{"127.0.0.1", false, "127.0.0.1"}, Row{"0.0.0.0", false, "localhost"},
                           Row{"::", true, "127.0.0.1"}, Row{"::1", true, "[::1]"}}) {
        SCOPED_TRACE(row.bindAddress);
        OtherUsersServer server(other, row.bindAddress, row.ipv6);
        ASSERT_GT(server.port, 0);
        const std::string endpoint =
            "http://" + std::string(row.host) + ":" + std::to_string(server.port) + "/v1";
        const LocalModel model(LocalModelConfig{endpoint, "m1", {}, "sk-secret"});
        try {
            model.respond("Summarise.", "the victim's transcript", GenerationOptions::greedySampling(), {});
            ADD_FAILURE() << "the request went through";
        } catch (const ModelError& error) {
            EXPECT_EQ(error.kind(), ModelError::Kind::otherUser);
            EXPECT_EQ(std::string(error.what()), "The server on port " + std::to_string(server.port) +
                                                     " belongs to another user of this computer.");
        }
        EXPECT_EQ(model.probe({}).state, ModelAvailability::otherUser);
        EXPECT_EQ(server.received(), "");
    }
}
