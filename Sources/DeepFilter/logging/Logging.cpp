/*
 * Implements a process-wide log facade: one Logger installed at most once through an atomic
 * pointer, a level value kept in an atomic integer, and dispatch, which forwards records to
 * whichever logger is installed. DfLogger keeps records whose level value is no greater than its
 * own and whose target starts with "df:", and pushes them into a mutex-guarded queue shared by one
 * sender and one receiver. Once the receiver is destroyed, the queue refuses messages and the
 * logger prints them to stdout instead. initLogger takes effect only once per process.
 */
#include "Logging.hpp"

#include <atomic>
#include <cstdio>
#include <iostream>

namespace oskel::df::logging {

namespace {

std::atomic<int> maxLevelValue{0};
std::atomic<Logger*> installed{nullptr};
std::once_flag loggerInit;

// Folds ASCII letters only; other bytes are compared as they are.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

} // namespace

std::optional<Level> parseLevel(std::string_view name) {
    static constexpr std::pair<std::string_view, Level> names[] = {{"error", Level::error},
                                                                   {"warn", Level::warn},
                                                                   {"info", Level::info},
                                                                   {"debug", Level::debug},
                                                                   {"trace", Level::trace}};
    for (const auto& [text, level] : names)
        if (equalsIgnoringCase(name, text)) return level;
    return std::nullopt;
}

const char* upperName(Level level) {
    switch (level) {
    case Level::error:
        return "ERROR";
    case Level::warn:
        return "WARN";
    case Level::info:
        return "INFO";
    case Level::debug:
        return "DEBUG";
    case Level::trace:
        return "TRACE";
    }
    // Reached only for values outside the enumeration.
    return "";
}

bool setLogger(std::unique_ptr<Logger> logger) {
    Logger* expected = nullptr;
    // The logger lives until the process ends, as the facade promises.
    if (!installed.compare_exchange_strong(expected, logger.get(), std::memory_order_acq_rel)) return false;
    logger.release();
    return true;
}

void setMaxLevel(int level) {
    maxLevelValue.store(level, std::memory_order_relaxed);
}
int maxLevel() {
    return maxLevelValue.load(std::memory_order_relaxed);
}

void dispatch(Level level, std::string_view target, std::string message, std::uint32_t line) {
    // The acquire load pairs with the acq_rel exchange in setLogger, so a logger seen here is
    // fully constructed.
    Logger* logger = installed.load(std::memory_order_acquire);
    if (!logger) return;
    // The target also serves as the module path, which DfLogger cleans before queueing.
    Record record{{level, target}, std::move(message), target, line};
    if (logger->enabled(record.metadata)) logger->log(record);
}

bool LogQueue::send(DfLogMessage message) {
    std::lock_guard lock(mutex_);
    // After the receiver is closed, every send fails, and that failure triggers the caller's
    // stdout fallback.
    if (!receiverAlive_) return false;
    items_.push_back(std::move(message));
    return true;
}

std::optional<DfLogMessage> LogQueue::tryReceive() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    auto front = std::move(items_.front());
    items_.pop_front();
    return front;
}

void LogQueue::closeReceiver() {
    std::lock_guard lock(mutex_);
    receiverAlive_ = false;
    // Messages already queued are dropped because no one is left to read them.
    items_.clear();
}

LogReceiver::~LogReceiver() {
    // A receiver with no queue has nothing to close.
    if (queue_) queue_->closeReceiver();
}

std::pair<LogSender, LogReceiver> makeLogQueue() {
    auto queue = std::make_shared<LogQueue>();
    return {LogSender(queue), LogReceiver(queue)};
}

bool DfLogger::enabled(const Metadata& metadata) const {
    // Compares the numeric values of the levels, so only records whose value is no greater than
    // the configured level pass.
    return static_cast<int>(metadata.level) <= static_cast<int>(level_) && metadata.target.starts_with("df:");
}

void DfLogger::log(const Record& record) {
    if (!enabled(record.metadata)) return;
    std::optional<std::string> module;
    if (record.modulePath) {
        std::string path(*record.modulePath);
        static constexpr std::string_view noise = "::reexport_dataset_modules:";
        // Each search resumes at the point of the erase, which also catches a fragment formed by
        // joining the text on either side.
        for (auto at = path.find(noise); at != std::string::npos; at = path.find(noise, at))
            path.erase(at, noise.size());
        module = std::move(path);
    }
    DfLogMessage message{record.metadata.level, record.message, std::move(module), record.line};
    if (!sender_.send(message)) {
        std::string line =
            std::string("DfDataloader | ") + upperName(message.level) + " | " + message.message + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }
}

void initLogger(LogSender sender, Level level) {
    // Only the first call in the process installs a logger, and later senders and levels are
    // discarded; if setLogger fails, the maximum level is left unchanged.
    std::call_once(loggerInit, [&] {
        if (!setLogger(std::make_unique<DfLogger>(std::move(sender), level))) {
            std::cerr << "Could not set logger" << std::endl;
            return;
        }
        setMaxLevel(static_cast<int>(level));
    });
}

} // namespace oskel::df::logging
