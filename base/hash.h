// SHA-256 and MD5 of a byte stream, each computed on its own thread while
// the caller reads and writes the next piece.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ks {

struct Digests {
    std::string sha256; // lower-case hex
    std::string md5;
};

class StreamHasher {
public:
    StreamHasher();
    ~StreamHasher();
    StreamHasher(const StreamHasher &) = delete;
    StreamHasher &operator=(const StreamHasher &) = delete;

    // Queues bytes that stay valid and unchanged until wait(ticket) returns;
    // the ticket of this piece.
    std::uint64_t add(const void *bytes, std::size_t n);
    // n zero bytes (a hole), from a buffer of its own.
    void addZeros(std::uint64_t n);
    // Returns when the piece of this ticket and all before it are hashed.
    void wait(std::uint64_t ticket);
    // The digests of everything added since the last finish; starts anew.
    Digests finish();

private:
    class Lane;
    std::unique_ptr<Lane> sha_;
    std::unique_ptr<Lane> md5_;
    std::uint64_t tickets_ = 0;
};

// Digests of a whole file, read once; nothing (error set) when it cannot be read.
std::optional<Digests> hashFile(const std::filesystem::path &path, std::string &error);
// One digest computed on the caller's thread as bytes come.
class Digest {
public:
    // "MD5", "SHA1", "SHA256" (the names containers store); an unknown name
    // hashes nothing and finishes empty.
    explicit Digest(const std::string &name);
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;
    void update(const void *bytes, std::size_t n);
    std::string finish(); // lower-case hex

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// SHA-256 of a byte string, hex.
std::string sha256Hex(const std::string &bytes);

} // namespace ks
