// The on-device language model's client against a fake server in this process that answers at once.
// - Guided request: one request on loopback, schema built, reply parsed and checked; median and 99th
//   percentile (target: client overhead at most 5 ms).
// - Probe: one GET of the model listing and what it means. Reference: the same GET over a bare socket, so
//   probe minus bare is the client's own overhead on loopback.
// - Schema and check: the schema of a show-notes-like type plus the check of an answer to a part of 2,400
//   characters (target at most 1 ms).
#include "FakeModelServer.hpp"
#include "Language/LocalModel.hpp"
#include "Language/ModelTimeout.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace oskel;
using oskel::testing::FakeModelServer;
using Clock = std::chrono::steady_clock;

GuidedType partType() {
    return GuidedType("PartNotes")
        .text("summary", "Two or three sentences about this part.")
        .textList("points", "The key points of this part.", 5)
        .objectList("quotes", "Striking sentences said in this part.",
                    GuidedType("Quote").text("text", "The words as said.").text("time", "Where they start."),
                    3);
}

std::string partAnswer() {
    std::string summary(2400, 'a');
    for (std::size_t i = 7; i < summary.size(); i += 8)
        summary[i] = ' ';
    nlohmann::json answer = {{"summary", summary},
                             {"points", {"one", "two", "three"}},
                             {"quotes", {{{"text", "A quote."}, {"time", "1:15"}}}}};
    return answer.dump();
}

void percentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_GuidedRequest(benchmark::State& state) {
    FakeModelServer server;
    server.reply("/v1/chat/completions", FakeModelServer::chat(partAnswer()));
    const LocalModel client(LocalModelConfig{server.base(), "m1", {}, {}});
    const GuidedType type = partType();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto answer = withModelTimeout(ModelRequests::showNotesPart.limit,
                                       [&](std::stop_token stop) {
                                           return client.generate(type, "Instructions.", "Prompt.",
                                                                  ModelRequests::showNotesPart.options,
                                                                  ModelUse::general, stop);
                                       },
                                       {});
        benchmark::DoNotOptimize(answer);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    percentiles(state, micros);
}
BENCHMARK(BM_GuidedRequest)->Iterations(500)->UseRealTime();

void BM_Probe(benchmark::State& state) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"m0", "m1"}));
    const LocalModel client(LocalModelConfig{server.base(), "m1", {}, {}});
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(client.probe({}));
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    percentiles(state, micros);
}
BENCHMARK(BM_Probe)->Iterations(500)->UseRealTime();

// The same listing fetched with a plain socket: what the server and the loopback cost by themselves.
void BM_BareListing(benchmark::State& state) {
    FakeModelServer server;
    server.reply("/v1/models", FakeModelServer::models({"m0", "m1"}));
    const std::string request = "GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = Clock::now();
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::send(socket, request.data(), request.size(), 0);
        char buffer[4096];
        while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(socket);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    percentiles(state, micros);
}
BENCHMARK(BM_BareListing)->Iterations(500)->UseRealTime();

void BM_SchemaAndCheck(benchmark::State& state) {
    const std::string content = partAnswer();
    for (auto _ : state) {
        const GuidedType type = partType();
        auto schema = type.schema().dump();
        auto checked = type.check(ModelAnswer::parse(content));
        benchmark::DoNotOptimize(schema);
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(BM_SchemaAndCheck)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
