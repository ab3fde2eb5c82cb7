#pragma once

// The library's logging: a process-wide facade (one installed logger, a maximum level that
// makes disabled calls cost one comparison) and DfLogger, which forwards the library's own
// records into an unbounded queue that a C caller's handle owns.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace oskel::df::logging {

// Most severe first; a record passes a logger when its level is at most the logger's.
enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Names as the C interface accepts them ("error" ... "trace"), any letter case.
std::optional<Level> parseLevel(std::string_view name);
// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
const char* upperName(Level level);

struct Metadata {
    Level level;
    std::string_view target;
};

struct Record {
    Metadata metadata;
    std::string message;
    std::optional<std::string_view> modulePath;
    std::optional<std::uint32_t> line;
};

class Logger {
public:
    virtual ~Logger() = default;
    virtual bool enabled(const Metadata& metadata) const = 0;
    virtual void log(const Record& record) = 0;
    virtual void flush() = 0;
};

// Installs the process's one logger; false (and the logger dropped) when one is already installed.
bool setLogger(std::unique_ptr<Logger> logger);
// 0 = off (the initial value), else the most verbose level that is formatted at all.
void setMaxLevel(int level);
int maxLevel();
inline bool wouldLog(Level level) {
    return static_cast<int>(level) <= maxLevel();
}
// Hands a record to the installed logger, if any.
void dispatch(Level level, std::string_view target, std::string message, std::uint32_t line);

// One element of the library's log queue.
struct DfLogMessage {
    Level level;
    std::string message;
    std::optional<std::string> module;
    std::optional<std::uint32_t> line;
    bool operator==(const DfLogMessage&) const = default;
};

// Unbounded multi-producer queue. Sending fails once the receiving end is gone.
class LogQueue {
public:
    bool send(DfLogMessage message);
    std::optional<DfLogMessage> tryReceive();
    void closeReceiver();

private:
    std::mutex mutex_;
    std::deque<DfLogMessage> items_;
    bool receiverAlive_ = true;
};

class LogSender {
public:
    explicit LogSender(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
    bool send(DfLogMessage message) const { return queue_->send(std::move(message)); }

private:
    std::shared_ptr<LogQueue> queue_;
};

class LogReceiver {
public:
    explicit LogReceiver(std::shared_ptr<LogQueue> queue) : queue_(std::move(queue)) {}
    ~LogReceiver();
    LogReceiver(LogReceiver&&) noexcept = default;
    LogReceiver& operator=(LogReceiver&& other) noexcept {
        if (this != &other) {
            if (queue_) queue_->closeReceiver();
            queue_ = std::move(other.queue_);
        }
        return *this;
    }
    LogReceiver(const LogReceiver&) = delete;
    LogReceiver& operator=(const LogReceiver&) = delete;

    std::optional<DfLogMessage> tryReceive() { return queue_->tryReceive(); }

private:
    std::shared_ptr<LogQueue> queue_;
};

std::pair<LogSender, LogReceiver> makeLogQueue();

// Forwards records whose target starts with "df:" and whose level passes into the queue; prints
// them to standard output once the queue's receiver is gone.
class DfLogger final : public Logger {
public:
    DfLogger(LogSender sender, Level level) : sender_(std::move(sender)), level_(level) {}
    bool enabled(const Metadata& metadata) const override;
    void log(const Record& record) override;
    void flush() override {}

private:
    LogSender sender_;
    Level level_;
};

// Installs a DfLogger at most once per process; later calls drop their sender.
void initLogger(LogSender sender, Level level);

} // namespace oskel::df::logging

// Formats the message only when the level is enabled.
#define DF_LOG(level, target, message)                                                                       \
    do {                                                                                                     \
        if (::oskel::df::logging::wouldLog(level))                                                           \
            ::oskel::df::logging::dispatch(level, target, message, static_cast<std::uint32_t>(__LINE__));    \
    } while (false)
