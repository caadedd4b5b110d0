// The parts of a listed entry that do not fit a fixed record: its name and
// its child list, and the table that holds every entry of a mounted volume.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ks {

// A name of one pointer: its bytes, with their length in front, lie in the
// name arena of the table holding the entry, or on the heap for an entry
// made outside a table. Copies always own their bytes, so a copy outlives
// the table.
class EntryName {
public:
    EntryName() = default;
    EntryName(std::string_view text) { assign(text); }
    EntryName(const EntryName &other) { assign(other.view()); }
    EntryName(EntryName &&other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
    EntryName &operator=(const EntryName &other) {
        if (this != &other)
            assign(other.view());
        return *this;
    }
    EntryName &operator=(EntryName &&other) noexcept {
        if (this != &other) {
            release();
            bits_ = std::exchange(other.bits_, 0);
        }
        return *this;
    }
    EntryName &operator=(std::string_view text) {
        assign(text);
        return *this;
    }
    ~EntryName() { release(); }

    std::string_view view() const {
        if (bits_ == 0)
            return {};
        const char *p = bytes();
        std::uint32_t n;
        std::memcpy(&n, p, sizeof n);
        return {p + sizeof n, n};
    }
    operator std::string_view() const { return view(); }
    operator std::string() const { return std::string(view()); }
    std::string str() const { return std::string(view()); }
    // NUL-ended.
    const char *c_str() const { return bits_ == 0 ? "" : bytes() + sizeof(std::uint32_t); }
    const char *data() const { return c_str(); }
    std::size_t size() const { return view().size(); }
    std::size_t length() const { return size(); }
    bool empty() const { return size() == 0; }
    std::size_t find(std::string_view s, std::size_t at = 0) const { return view().find(s, at); }
    std::size_t find(char c, std::size_t at = 0) const { return view().find(c, at); }
    std::size_t rfind(char c, std::size_t at = std::string_view::npos) const { return view().rfind(c, at); }
    std::string substr(std::size_t at, std::size_t n = std::string_view::npos) const {
        return std::string(view().substr(at, n));
    }

    friend bool operator==(const EntryName &a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const EntryName &a, const EntryName &b) { return a.view() == b.view(); }
    friend bool operator==(const EntryName &a, const char *b) { return a.view() == b; }
    friend bool operator==(const EntryName &a, const std::string &b) { return a.view() == b; }
    friend auto operator<=>(const EntryName &a, std::string_view b) { return a.view() <=> b; }
    friend std::string operator+(const std::string &a, const EntryName &b) { return a + std::string(b.view()); }
    friend std::string operator+(const char *a, const EntryName &b) { return a + std::string(b.view()); }
    friend std::string operator+(const EntryName &a, const std::string &b) { return std::string(a.view()) + b; }
    friend std::string operator+(const EntryName &a, const char *b) { return std::string(a.view()) + b; }
    friend std::ostream &operator<<(std::ostream &out, const EntryName &name);

private:
    template <class> friend class EntryTable;
    static constexpr std::uintptr_t kOwned = 1;

    const char *bytes() const { return reinterpret_cast<const char *>(bits_ & ~kOwned); }
    void release() {
        if (bits_ & kOwned)
            delete[] const_cast<char *>(bytes());
        bits_ = 0;
    }
    void assign(std::string_view text);
    // Points at bytes laid out as assign lays them, owned by someone else.
    void borrow(const char *laidOut) {
        release();
        bits_ = reinterpret_cast<std::uintptr_t>(laidOut);
    }

    std::uintptr_t bits_ = 0; // 0: empty; low bit set: owned heap bytes
};

// A directory's children in the order they were found: pointers to entries
// of the same table, in one heap block of their own.
template <class T>
class ChildList {
public:
    ChildList() = default;
    ChildList(const ChildList &other) { *this = other; }
    ChildList(ChildList &&other) noexcept
        : items_(std::exchange(other.items_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)) {}
    ChildList &operator=(const ChildList &other) {
        if (this != &other) {
            clear();
            reserve(other.size_);
            std::copy(other.begin(), other.end(), items_);
            size_ = other.size_;
        }
        return *this;
    }
    ChildList &operator=(ChildList &&other) noexcept {
        if (this != &other) {
            std::free(items_);
            items_ = std::exchange(other.items_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
        }
        return *this;
    }
    ~ChildList() { std::free(items_); }

    T *const *begin() const { return items_; }
    T *const *end() const { return items_ + size_; }
    T **begin() { return items_; }
    T **end() { return items_ + size_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *operator[](std::size_t i) const { return items_[i]; }
    operator std::span<T *const>() const { return {items_, size_}; }
    T *front() const { return items_[0]; }
    T *back() const { return items_[size_ - 1]; }
    void clear() { size_ = 0; }
    void push_back(T *item) {
        if (size_ == capacity_)
            reserve(capacity_ < 4 ? 4 : capacity_ + capacity_ / 2);
        items_[size_++] = item;
    }
    void reserve(std::size_t n) {
        if (n <= capacity_)
            return;
        auto *grown = static_cast<T **>(std::realloc(items_, n * sizeof(T *)));
        if (!grown)
            throw std::bad_alloc();
        items_ = grown;
        capacity_ = static_cast<std::uint32_t>(n);
    }
    // Drops spare room (a finished directory keeps no more than it holds).
    void shrink() {
        if (size_ == capacity_)
            return;
        if (size_ == 0) {
            std::free(items_);
            items_ = nullptr;
        } else if (auto *fit = static_cast<T **>(std::realloc(items_, size_ * sizeof(T *)))) {
            items_ = fit;
        } else {
            return;
        }
        capacity_ = size_;
    }

private:
    T **items_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t capacity_ = 0;
};

// Every entry of a mounted volume under a 64-bit key (a descriptor address,
// a container's key or a found file's number), in the order of a multimap:
// by key, entries of one key in the order they came. Entries lie in chunks
// and never move once inserted, so child lists and callers keep pointers to
// them; names go to one arena. The key order is built when first asked for.
template <class Entry>
class EntryTable {
public:
    using value_type = std::pair<const std::uint64_t, Entry>;

    template <bool Const>
    class Iter {
    public:
        using value_type = EntryTable::value_type;
        using Table = std::conditional_t<Const, const EntryTable, EntryTable>;
        using reference = std::conditional_t<Const, const value_type &, value_type &>;
        using pointer = std::conditional_t<Const, const value_type *, value_type *>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        Iter() = default;
        Iter(Table *table, std::size_t at) : table_(table), at_(at) {}
        operator Iter<true>() const
            requires(!Const)
        {
            return {table_, at_};
        }
        reference operator*() const { return table_->slot(table_->order_[at_]); }
        pointer operator->() const { return &**this; }
        Iter &operator++() {
            ++at_;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++at_;
            return old;
        }
        friend bool operator==(const Iter &a, const Iter &b) { return a.at_ == b.at_; }

    private:
        Table *table_ = nullptr;
        std::size_t at_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    EntryTable() = default;
    EntryTable(const EntryTable &) = delete;
    EntryTable &operator=(const EntryTable &) = delete;

    // The new entry; its name moves into the table's arena.
    value_type *insert(value_type &&item) {
        if (chunks_.empty() || chunks_.back().size() == kChunk) {
            chunks_.emplace_back();
            chunks_.back().reserve(kChunk);
        }
        value_type &slot = chunks_.back().emplace_back(std::move(item));
        ++size_;
        if (slot.second.name.bits_ & EntryName::kOwned)
            slot.second.name.borrow(keepName(slot.second.name.view()));
        return &slot;
    }

    iterator begin() { return {this, (order(), std::size_t{0})}; }
    iterator end() { return {this, order().size()}; }
    const_iterator begin() const { return {this, (order(), std::size_t{0})}; }
    const_iterator end() const { return {this, order().size()}; }

    std::pair<iterator, iterator> equal_range(std::uint64_t key) {
        auto [low, high] = range(key);
        return {iterator(this, low), iterator(this, high)};
    }
    std::pair<const_iterator, const_iterator> equal_range(std::uint64_t key) const {
        auto [low, high] = range(key);
        return {const_iterator(this, low), const_iterator(this, high)};
    }
    std::size_t count(std::uint64_t key) const {
        auto [low, high] = range(key);
        return high - low;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        chunks_.clear();
        size_ = 0;
        order_.clear();
        order_.shrink_to_fit();
        names_.clear();
        nameLeft_ = 0;
    }

private:
    static constexpr std::size_t kChunkBits = 12;
    static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
    static constexpr std::size_t kNameChunk = 64 * 1024;

    value_type &slot(std::uint32_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
    const value_type &slot(std::uint32_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }

    // Entries by key; entries inserted since the last call are sorted and
    // merged in after the others, which keeps the order of equal keys.
    const std::vector<std::uint32_t> &order() const {
        const std::size_t done = order_.size();
        if (done == size_)
            return order_;
        for (std::size_t i = done; i < size_; ++i)
            order_.push_back(static_cast<std::uint32_t>(i));
        auto byKey = [this](std::uint32_t a, std::uint32_t b) { return slot(a).first < slot(b).first; };
        const auto middle = order_.begin() + static_cast<std::ptrdiff_t>(done);
        std::stable_sort(middle, order_.end(), byKey);
        std::inplace_merge(order_.begin(), middle, order_.end(), byKey);
        return order_;
    }
    std::pair<std::size_t, std::size_t> range(std::uint64_t key) const {
        const std::vector<std::uint32_t> &o = order();
        auto low = std::partition_point(o.begin(), o.end(), [&](std::uint32_t i) { return slot(i).first < key; });
        auto high = std::partition_point(low, o.end(), [&](std::uint32_t i) { return slot(i).first <= key; });
        return {static_cast<std::size_t>(low - o.begin()), static_cast<std::size_t>(high - o.begin())};
    }
    // The name's bytes laid out as EntryName keeps them, in the arena.
    const char *keepName(std::string_view text) {
        const std::size_t need = (sizeof(std::uint32_t) + text.size() + 2) & ~std::size_t{1};
        if (need > nameLeft_) {
            const std::size_t size = std::max(kNameChunk, need);
            names_.push_back(std::make_unique<char[]>(size));
            nameNext_ = names_.back().get();
            nameLeft_ = size;
        }
        char *at = nameNext_;
        const auto n = static_cast<std::uint32_t>(text.size());
        std::memcpy(at, &n, sizeof n);
        if (n != 0)
            std::memcpy(at + sizeof n, text.data(), text.size());
        at[sizeof n + text.size()] = 0;
        nameNext_ += need;
        nameLeft_ -= need;
        return at;
    }

    std::vector<std::vector<value_type>> chunks_;
    std::size_t size_ = 0;
    mutable std::vector<std::uint32_t> order_;
    std::vector<std::unique_ptr<char[]>> names_;
    char *nameNext_ = nullptr;
    std::size_t nameLeft_ = 0;
};

} // namespace ks

template <>
struct fmt::formatter<ks::EntryName> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const ks::EntryName &name, Context &context) const {
        return fmt::formatter<std::string_view>::format(name.view(), context);
    }
};
