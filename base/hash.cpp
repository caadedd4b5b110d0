/*
 * Computes digests through OpenSSL, either on the caller's thread (Digest, sha256Hex) or on one
 * thread per algorithm (StreamHasher). StreamHasher numbers each piece with a ticket and queues
 * the same pointer, not a copy, in both lanes; wait(ticket) tells the caller when both are through
 * with that memory. The ticket counter has no lock, so one thread at a time may add. hashFile uses
 * this to read into one buffer while the other is being hashed.
 */
#include "base/hash.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace ks {

namespace {

constexpr std::size_t kZeroPiece = 1 << 20;

// One shared block that is never written, so pieces pointing into it need no wait before reuse.
const std::uint8_t *zeros() {
    static const std::vector<std::uint8_t> block(kZeroPiece, 0);
    return block.data();
}

std::string hex(const unsigned char *bytes, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

struct MdContext {
    explicit MdContext(const EVP_MD *md) : md_(md), ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md_, nullptr); }
    ~MdContext() { EVP_MD_CTX_free(ctx_); }
    void update(const void *bytes, std::size_t n) { EVP_DigestUpdate(ctx_, bytes, n); }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        // Starts a new digest at once, so the same context can take the next stream after finish.
        EVP_DigestInit_ex(ctx_, md_, nullptr);
        return hex(out, n);
    }
    const EVP_MD *md_;
    EVP_MD_CTX *ctx_;
};

} // namespace

// One digest on one thread, fed pieces in order.
class StreamHasher::Lane {
public:
    explicit Lane(const EVP_MD *md) : context_(md), thread_([this] { run(); }) {}
    ~Lane() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void add(std::uint64_t ticket, const void *bytes, std::size_t n) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back({ticket, bytes, n});
        }
        wake_.notify_all();
    }
    void wait(std::uint64_t ticket) {
        std::unique_lock lock(mutex_);
        // Tickets rise and pieces are hashed in queue order, so one number covers all earlier
        // pieces. Ticket 0 is never handed out and returns at once.
        done_.wait(lock, [&] { return hashed_ >= ticket; });
    }
    std::string finish(std::uint64_t last) {
        wait(last);
        // The lane's thread has nothing queued after the last ticket, so the context can be used
        // from this thread.
        return context_.finish();
    }

private:
    struct Piece {
        std::uint64_t ticket;
        const void *bytes;
        std::size_t n;
    };
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            // Stopping takes effect only once the queue is empty: the destructor still hashes what
            // is queued, and those bytes must stay valid until then.
            if (queue_.empty())
                return;
            Piece piece = queue_.front();
            queue_.pop_front();
            // Hashing runs without the lock, so add() is not held up by a long piece.
            lock.unlock();
            context_.update(piece.bytes, piece.n);
            lock.lock();
            hashed_ = piece.ticket;
            done_.notify_all();
        }
    }

    MdContext context_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::deque<Piece> queue_;
    std::uint64_t hashed_ = 0;
    bool stop_ = false;
    // Declared last because the thread starts in the constructor and uses the members above at
    // once.
    std::thread thread_;
};

StreamHasher::StreamHasher()
    : sha_(std::make_unique<Lane>(EVP_sha256())), md5_(std::make_unique<Lane>(EVP_md5())) {}

StreamHasher::~StreamHasher() = default;

std::uint64_t StreamHasher::add(const void *bytes, std::size_t n) {
    const std::uint64_t ticket = ++tickets_;
    sha_->add(ticket, bytes, n);
    md5_->add(ticket, bytes, n);
    return ticket;
}

void StreamHasher::addZeros(std::uint64_t n) {
    while (n > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n, kZeroPiece));
        add(zeros(), piece);
        n -= piece;
    }
}

void StreamHasher::wait(std::uint64_t ticket) {
    sha_->wait(ticket);
    md5_->wait(ticket);
}

Digests StreamHasher::finish() { return {sha_->finish(tickets_), md5_->finish(tickets_)}; }

std::optional<Digests> hashFile(const std::filesystem::path &path, std::string &error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    StreamHasher hasher;
    std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(4 << 20), std::vector<std::uint8_t>(4 << 20)};
    std::uint64_t tickets[2] = {0, 0};
    for (int k = 0;; k ^= 1) {
        // The buffer may still be queued from two rounds ago; reading into it before both lanes
        // are done would change the bytes being hashed.
        hasher.wait(tickets[k]);
        const ssize_t n = ::read(fd, buffers[k].data(), buffers[k].size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            error = std::strerror(errno);
            ::close(fd);
            // The buffers are destroyed before the hasher, so the lanes must be through with them
            // before the return; the digests are dropped.
            hasher.finish();
            return std::nullopt;
        }
        if (n == 0)
            break;
        tickets[k] = hasher.add(buffers[k].data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return hasher.finish();
}

struct Digest::Context : MdContext {
    using MdContext::MdContext;
};

Digest::Digest(const std::string &name) {
    const EVP_MD *md = name == "MD5" ? EVP_md5() : name == "SHA1" ? EVP_sha1() : name == "SHA256" ? EVP_sha256() : nullptr;
    if (md)
        context_ = std::make_unique<Context>(md);
}

// Defined here, where Context is a complete type, as unique_ptr needs to delete it.
Digest::~Digest() = default;

void Digest::update(const void *bytes, std::size_t n) {
    if (context_)
        context_->update(bytes, n);
}

std::string Digest::finish() { return context_ ? context_->finish() : std::string(); }

std::string sha256Hex(const std::string &bytes) {
    MdContext sha(EVP_sha256());
    sha.update(bytes.data(), bytes.size());
    return sha.finish();
}

} // namespace ks
