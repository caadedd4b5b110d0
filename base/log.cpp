/*
 * Builds log lines, passes them to a sink, and keeps or encodes the rows that result. The PostLog
 * variants format their text and all end in PostLog, which copies it into a record. A read failure
 * noted on a thread waits in a thread-local string until an error line naming a device on that
 * thread takes it. LogBook and LogQueue stamp records through stampedRow and guard their rows with
 * a mutex.
 */
#include "base/log.h"

#include "base/format.h"
#include "base/strings.h"

#include <chrono>
#include <utility>
#include <fmt/format.h>
#include <fstream>

namespace ks {

std::optional<Rgb> levelColour(std::uint8_t level) {
    switch (level) {
    case kLogInfo: return Rgb{0, 0, 0};
    case kLogSuccess: return Rgb{0, 255, 0};
    case kLogWarning: return Rgb{200, 65, 20};
    case kLogError: return Rgb{255, 0, 0};
    default: return std::nullopt;
    }
}

void PostLog(LogSink *sink, std::string_view source, std::string_view message, std::uint8_t level) {
    if (!sink)
        return;
    LogRecord record{level, std::string(source), std::string(message)};
    sink->post(record);
}

namespace {

thread_local std::string readFailure;

// ": <reason>" for an error line when a read failure is noted; taken once.
std::string takeReadFailure(std::uint8_t level) {
    // Lines below error level leave the note in place, so a warning in between does not use up the
    // reason meant for the error.
    if (level != kLogError || readFailure.empty())
        return {};
    std::string tail = ": " + readFailure;
    readFailure.clear();
    return tail;
}

} // namespace

// An empty string means that nothing is noted, so a failure without a reason gets a fixed text.
void noteReadFailure(std::string_view why) { readFailure = why.empty() ? "read failed" : why; }

void clearReadFailure() { readFailure.clear(); }

bool readFailureNoted() { return !readFailure.empty(); }

void PostLogName(LogSink *sink, std::string_view source, std::string_view name, std::uint8_t level) {
    PostLog(sink, source, fmt::format("{}:{}{}", resourceString(10074), name, takeReadFailure(level)), level);
}

void PostLogNameOffset(LogSink *sink, std::string_view source, std::string_view name,
                       std::int64_t number, std::uint8_t level) {
    PostLog(sink, source, fmt::format("{} {},{}{}", resourceString(10075), name, number, takeReadFailure(level)), level);
}

void PostLogPair(LogSink *sink, std::string_view source, std::string_view first,
                 std::string_view second, std::uint8_t level) {
    PostLog(sink, source, fmt::format("{}: {} {}", resourceString(10076), first, second), level);
}

void PostLogFixed(LogSink *sink, std::string_view source, int selector, std::uint8_t level) {
    if (selector != 0 && selector != 1)
        return;
    PostLog(sink, source, resourceString(selector == 0 ? 10080 : 10081), level);
}

std::string encodeLogFile(const std::vector<LogRow> &rows) {
    std::string bytes = "\xFF\xFE";
    for (const LogRow &row : rows) {
        std::u16string line = Utf8ToUtf16(fmt::format("{}\t{}\t{}\r\n", row.source, row.time, row.message));
        for (char16_t unit : line) {
            // Low byte first whatever the machine's own order: "A" is written as 41 00.
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>(unit >> 8));
        }
    }
    return bytes;
}

LogRow stampedRow(const LogRecord &record) {
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    return LogRow{record.source, FormatLocalTime(now), record.message, record.level};
}

void LogBook::post(const LogRecord &record) {
    // Stamped before the lock is taken, so formatting the time does not hold up other threads;
    // rows from different threads may therefore be slightly out of time order.
    LogRow row = stampedRow(record);
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(row));
}

bool LogQueue::push(const LogRecord &record) { return push(stampedRow(record)); }

bool LogQueue::push(LogRow row) {
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(row));
    // Only the first row after a take() gives true, so a batch of ten lines wakes the taker once.
    return rows_.size() == 1;
}

std::vector<LogRow> LogQueue::take() {
    std::lock_guard lock(mutex_);
    // Leaves the queue empty under the same lock, so no row is lost or taken twice.
    return std::exchange(rows_, {});
}

std::vector<LogRow> LogBook::rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

std::size_t LogBook::size() const {
    std::lock_guard lock(mutex_);
    return rows_.size();
}

void LogBook::clear() {
    std::lock_guard lock(mutex_);
    rows_.clear();
}

} // namespace ks
