// The show-notes writer on a two-hour transcript against a fake server in this process that answers at once.
// - Writer run: one whole run (about 50 part requests, the whole request and the tags), wall time, and the
//   calling thread's CPU time (splitting, prompts, answer checks, quote lookups, assembly and the client).
// - One request: a part-sized guided request alone, so run minus requests x this is the writer's own work
//   (target: at most 100 ms).
// - Markdown: the document of large notes, in microseconds.
#include "BenchSupport.hpp"
#include "FakeModelServer.hpp"
#include "Language/ShowNotesWriter.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>

namespace {

using namespace oskel;
using oskel::testing::FakeModelServer;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// About 150 words a minute for two hours, in sentences of 15 words.
Transcript twoHours() {
    std::vector<TranscriptWord> words;
    const char* vocabulary[] = {"the",    "studio", "microphone", "sound",  "we",
                                "record", "voice",  "room",       "today",  "listen",
                                "music",  "guest",  "question",   "answer", "story"};
    double t = 0;
    for (std::size_t i = 0; i < 18000; ++i, t += 0.4) {
        std::string text = vocabulary[(i * 7 + i / 15) % 15];
        if (i % 15 == 14) text += ".";
        words.emplace_back(text, t, t + 0.35);
    }
    return Transcript(std::move(words), "en_US");
}

// Every part answer quotes the part's first six words twice and makes four points.
void answerAtOnce(FakeModelServer& server, std::atomic<int>& requests) {
    server.reply("/v1/models", FakeModelServer::models({"general"}));
    server.respond("/v1/chat/completions", [&requests](const FakeModelServer::Request& request) {
        ++requests;
        const json body = json::parse(request.body);
        const std::string schema = body["response_format"]["json_schema"]["name"];
        const std::string prompt = body["messages"].back()["content"];
        json answer;
        if (schema == "NotesPartDraft") {
            const std::size_t at = prompt.find("] ") + 2;
            std::string quote = prompt.substr(at, prompt.find('.', at) - at);
            answer = {{"chapter", "A chapter about the studio"},
                      {"summary", "Two sentences about this part. They say what is said."},
                      {"points", {"One point", "Another point", "A third point", "A fourth point"}},
                      {"quotes", {quote, quote}}};
        } else if (schema == "NotesWholeDraft") {
            answer = {{"title", "Two hours in the studio"},
                      {"summary", "A long talk about sound."},
                      {"points", {"Whole one", "Whole two"}}};
        } else {
            answer = {{"topics", {"studio", "sound"}}};
        }
        return FakeModelServer::chat(answer.dump());
    });
}

void BM_WriterRun(benchmark::State& state) {
    FakeModelServer server;
    std::atomic<int> requests{0};
    answerAtOnce(server, requests);
    const Transcript transcript = twoHours();
    const ShowNotesWriter::Setup setup{
        [&server]() -> std::optional<LocalModel> {
            return LocalModel(LocalModelConfig{server.base(), "general", {}, {}});
        },
        {},
        nullptr};
    double cpu = 0;
    int runs = 0;
    std::size_t quotes = 0;
    for (auto _ : state) {
        requests = 0;
        const double before = bench::threadSeconds();
        auto notes = ShowNotesWriter::notes(transcript, setup, {}, {});
        cpu += bench::threadSeconds() - before;
        ++runs;
        quotes = notes ? notes->quotes.size() : 0;
        benchmark::DoNotOptimize(notes);
    }
    state.counters["requests"] = requests.load();
    state.counters["quotes"] = static_cast<double>(quotes);
    state.counters["thread_cpu_ms"] = runs ? cpu / runs * 1000 : 0;
}
BENCHMARK(BM_WriterRun)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OnePartRequest(benchmark::State& state) {
    FakeModelServer server;
    std::atomic<int> requests{0};
    answerAtOnce(server, requests);
    const LocalModel model(LocalModelConfig{server.base(), "general", {}, {}});
    const std::string prompt = ShowNotesWriter::partPrompt("[0:00] " + std::string(2390, 'a'));
    for (auto _ : state) {
        auto answer = model.generate(ShowNotesWriter::partType(), ShowNotesWriter::instructions, prompt,
                                     ModelRequests::showNotesPart.options, ModelUse::general, {});
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_OnePartRequest)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LargeNotesMarkdown(benchmark::State& state) {
    std::vector<std::string> points(8, std::string(200, 'p'));
    std::vector<ShowNotes::Chapter> chapters;
    std::vector<ShowNotes::Quote> quotes;
    for (int i = 0; i < 50; ++i)
        chapters.push_back({i * 144.0, std::string(60, 'c')});
    for (int i = 0; i < 6; ++i)
        quotes.push_back({i * 1000.0, std::string(240, 'q')});
    const ShowNotes notes(std::string(80, 't'), std::string(1200, 's'), points, chapters, quotes,
                          {"studio", "sound", "voice", "recording"});
    for (auto _ : state) {
        auto text = notes.markdown("two hours.wav", 7200, Date::fromUnixSeconds(1772884800));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_LargeNotesMarkdown)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
