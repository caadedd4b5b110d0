// The log: records, levels, colours, the posting operations and the saved
// file. Any thread may post; a sink decides how lines reach the user.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ks {

enum LogLevel : std::uint8_t { kLogInfo = 0, kLogSuccess = 1, kLogWarning = 2, kLogError = 3 };

struct LogRecord {
    std::uint8_t level = kLogInfo;
    std::string source;
    std::string message;
};

struct Rgb {
    std::uint8_t red, green, blue;
    bool operator==(const Rgb &) const = default;
};

// Text colour of a level; none for levels outside 0..3 (drawn in black).
std::optional<Rgb> levelColour(std::uint8_t level);

// Receives posted lines. post() returns after the record has been copied, so
// the poster may release it; lines from one thread arrive in posting order.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void post(const LogRecord &record) = 0;
};

// The posting operations. A null sink drops the line.
void PostLog(LogSink *sink, std::string_view source, std::string_view message, std::uint8_t level);
// "<string 10074>:<name>", then ": <reason>" at error level when a read failure is noted
void PostLogName(LogSink *sink, std::string_view source, std::string_view name, std::uint8_t level);
// "<string 10075> <name>,<number>", the reason added as for PostLogName
void PostLogNameOffset(LogSink *sink, std::string_view source, std::string_view name,
                       std::int64_t number, std::uint8_t level);
// The reason of the last failed source read on this thread, noted by the
// storage layer where every source read passes (as errno is): the next error
// line naming a device (PostLogName, PostLogNameOffset) ends with it and
// clears it. Each device read or open starts with none.
void noteReadFailure(std::string_view why);
void clearReadFailure();
bool readFailureNoted();
// "<string 10076>: <first> <second>"
void PostLogPair(LogSink *sink, std::string_view source, std::string_view first,
                 std::string_view second, std::uint8_t level);
// String 10080 (selector 0) or 10081 (selector 1); other selectors post nothing.
void PostLogFixed(LogSink *sink, std::string_view source, int selector, std::uint8_t level);

// One shown line: the record plus the local time at which it arrived.
struct LogRow {
    std::string source;
    std::string time;
    std::string message;
    std::uint8_t level = kLogInfo;
};

// The saved-log bytes: FF FE, then "source\ttime\tmessage\r\n" per row in
// UTF-16 little-endian, no terminating zero.
std::string encodeLogFile(const std::vector<LogRow> &rows);

// A sink that keeps every line with its arrival time (thread-safe).
class LogBook : public LogSink {
public:
    void post(const LogRecord &record) override;
    std::vector<LogRow> rows() const;
    std::size_t size() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRow> rows_;
};

// Lines handed from worker threads to a window in batches: push() stamps and
// queues a line without waiting for the window; the window takes what has
// gathered in one go. Thread-safe; lines keep their order.
class LogQueue {
public:
    // True when the queue was empty before: the taker needs waking.
    bool push(const LogRecord &record);
    // Keeps the time the row already carries.
    bool push(LogRow row);
    std::vector<LogRow> take();

private:
    std::mutex mutex_;
    std::vector<LogRow> rows_;
};

// A row for a record posted now: the local time of the machine.
LogRow stampedRow(const LogRecord &record);

// Sends every line to several sinks in turn.
class TeeSink : public LogSink {
public:
    explicit TeeSink(std::vector<LogSink *> sinks) : sinks_(std::move(sinks)) {}
    void post(const LogRecord &record) override {
        for (LogSink *s : sinks_)
            if (s)
                s->post(record);
    }

private:
    std::vector<LogSink *> sinks_;
};

} // namespace ks
