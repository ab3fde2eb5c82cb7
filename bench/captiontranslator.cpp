// The caption translator's two providers.
// - Apertium, English to Spanish, through the installed program: 1,000 caption cues (about an hour of
//   captions) in one batch (target at most 15 s), and its start-up apart: one short cue, and the mode
//   listing alone. Skipped when apertium or its eng-spa pair is missing.
// - The language model's own work per chunk of 40 texts, no server: instructions, prompt, request body,
//   then a canned reply read, checked and matched by id (report). For reference, the same chunk through
//   ModelTranslator against the fake server answering at once, and that server's bare round trip.
#include "FakeModelServer.hpp"
#include "Language/ApertiumTranslator.hpp"
#include "Language/ModelTranslator.hpp"

#include <arpa/inet.h>
#include <array>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace oskel;
using nlohmann::json;
using oskel::testing::FakeModelServer;

// Lines as a recording's captions carry them: short, spoken, some with quotes, numbers and an ampersand.
constexpr std::array<const char*, 32> spokenLines{
    "Welcome back to the show, everyone.",
    "Today we're talking about how small teams ship software.",
    "So tell me, how did you get started?",
    "I was working at a bakery when I wrote my first program.",
    "That sounds like a strange place to learn to code.",
    "It was! But the owner needed a way to track orders.",
    "And that turned into a business of its own?",
    "Not right away. It took about three years.",
    "What was the hardest part of those first years?",
    "Honestly, learning to say no to customers.",
    "We had twelve people asking for twelve different things.",
    "How do you decide what to build next?",
    "We listen to the support emails more than anything else.",
    "If the same question comes up five times, we fix the product.",
    "That's a good rule. Do you still answer them yourself?",
    "Every Friday morning, yes, with a cup of coffee.",
    "Let's take a short break and come back to that.",
    "You said earlier that \"boring technology\" saved you.",
    "Right, we picked tools that had been around for ten years.",
    "Nobody gets excited about it, but it works at night.",
    "What would you tell someone starting out today?",
    "Write things down, and keep your first version small.",
    "Research & development is mostly reading, to be fair.",
    "I think the listeners will appreciate that advice.",
    "Where can people find you online?",
    "My website has everything, and I post there every week.",
    "Thank you so much for coming on the show.",
    "Thanks for having me, this was a lot of fun.",
    "We'll be right back after this message.",
    "The weather was terrible, so we recorded at home.",
    "My daughter asked why I talk to a microphone all day.",
    "That's all for this week. See you next time!",
};

// `count` cues; every third one has two lines, as captions broken for the screen.
std::vector<std::string> captionCues(std::size_t count) {
    std::vector<std::string> cues;
    cues.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string cue = spokenLines[i % spokenLines.size()];
        if (i % 3 == 0) cue += std::string("\n") + spokenLines[(i * 7 + 3) % spokenLines.size()];
        cues.push_back(std::move(cue));
    }
    return cues;
}

std::size_t changed(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i)
        count += before[i] != after[i];
    return count;
}

// False, with the benchmark skipped, when Apertium can't translate English to Spanish here.
bool apertiumReady(benchmark::State& state, ApertiumTranslator& translator) {
    if (translator.modes().empty()) {
        state.SkipWithError("apertium is not installed (Debian package apertium); nothing measured");
        return false;
    }
    if (!translator.hasPair("en", "es")) {
        state.SkipWithError("the eng-spa pair is not installed (Debian package apertium-eng-spa)");
        return false;
    }
    return true;
}

void BM_ApertiumHourOfCues(benchmark::State& state) {
    ApertiumTranslator translator;
    if (!apertiumReady(state, translator)) return;
    const std::vector<std::string> cues = captionCues(1000);
    std::size_t translated = 0;
    for (auto _ : state) {
        const auto out = translator.translate(cues, "en", "es", {});
        translated = changed(cues, out);
        benchmark::DoNotOptimize(out);
    }
    state.counters["cues"] = static_cast<double>(cues.size());
    state.counters["translated"] = static_cast<double>(translated);
    state.counters["cues_per_s"] = benchmark::Counter(static_cast<double>(cues.size() * state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApertiumHourOfCues)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every batch pays before its first word: the mode listing plus the pipeline's processes.
void BM_ApertiumStartupOneCue(benchmark::State& state) {
    ApertiumTranslator translator;
    if (!apertiumReady(state, translator)) return;
    const std::vector<std::string> cue{"Welcome back to the show."};
    for (auto _ : state) {
        const auto out = translator.translate(cue, "en", "es", {});
        if (out == cue) {
            state.SkipWithError("apertium answered the cue untranslated");
            return;
        }
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ApertiumStartupOneCue)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The mode listing alone (`apertium -l`), run before every batch to find the pair.
void BM_ApertiumModeListing(benchmark::State& state) {
    ApertiumTranslator translator;
    if (!apertiumReady(state, translator)) return;
    for (auto _ : state)
        benchmark::DoNotOptimize(translator.modes());
}
BENCHMARK(BM_ApertiumModeListing)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// What a model would answer for texts [first, first + count): each text with a Spanish-length tail.
std::string chunkAnswer(const std::vector<std::string>& texts, std::size_t first, std::size_t count) {
    json items = json::array();
    for (std::size_t i = first; i < first + count && i < texts.size(); ++i)
        items.push_back({{"id", std::to_string(i)}, {"text", texts[i] + " (traducido)"}});
    return json{{"translations", items}}.dump();
}

// Everything ModelTranslator does for one chunk besides the transfer, in its order: the request as sent,
// then the reply body read, checked against the answer type and matched by id.
void BM_ModelChunkOwnWork(benchmark::State& state) {
    const std::vector<std::string> texts = captionCues(40);
    const std::string replyBody = FakeModelServer::chat(chunkAnswer(texts, 0, texts.size())).body;
    for (auto _ : state) {
        const std::string said = ModelTranslator::instructions("en", "es");
        const std::string data = ModelTranslator::prompt(texts, 0, texts.size());
        const std::string sent = LocalModel::requestBody("small", &ModelTranslator::answerType(), said, data,
                                                         GenerationOptions::greedySampling())
                                     .dump();
        benchmark::DoNotOptimize(sent);
        const auto answer =
            ModelTranslator::answerType().check(ModelAnswer::parse(ModelAnswer::content(replyBody)));
        std::vector<std::string> result = texts;
        for (const auto& item : answer["translations"])
            if (const auto index = answerIndex(item["id"].get<std::string>(), 0, texts.size()))
                result[*index] = item["text"].get<std::string>();
        benchmark::DoNotOptimize(result);
    }
    state.counters["texts"] = static_cast<double>(texts.size());
}
BENCHMARK(BM_ModelChunkOwnWork)->Unit(benchmark::kMicrosecond);

// Reference: one chunk through ModelTranslator against the fake server answering at once.
void BM_ModelChunkFakeServer(benchmark::State& state) {
    FakeModelServer server;
    const std::vector<std::string> texts = captionCues(40);
    server.reply("/v1/chat/completions", FakeModelServer::chat(chunkAnswer(texts, 0, texts.size())));
    ModelTranslator translator([&]() -> std::optional<LocalModel> {
        return LocalModel(LocalModelConfig{server.base(), "small", {}, {}});
    });
    for (auto _ : state) {
        const auto out = translator.translate(texts, "en", "es", {});
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_ModelChunkFakeServer)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Reference: the same chunk's request and reply over a plain socket, no client: what the fake server and
// loopback cost by themselves. Chunk through ModelTranslator minus this is the client's whole share.
void BM_FakeServerBareRoundTrip(benchmark::State& state) {
    FakeModelServer server;
    const std::vector<std::string> texts = captionCues(40);
    server.reply("/v1/chat/completions", FakeModelServer::chat(chunkAnswer(texts, 0, texts.size())));
    const std::string body = LocalModel::requestBody("small", &ModelTranslator::answerType(),
                                                     ModelTranslator::instructions("en", "es"),
                                                     ModelTranslator::prompt(texts, 0, texts.size()),
                                                     GenerationOptions::greedySampling())
                                 .dump();
    const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    for (auto _ : state) {
        const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::send(socket, request.data(), request.size(), 0);
        char buffer[8192];
        while (::recv(socket, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(socket);
    }
}
BENCHMARK(BM_FakeServerBareRoundTrip)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
