#pragma once

// Answers of the ISBN endpoint kept for a while, under the ISBN as the client sent it; bounded in
// answers and in bytes, the answer used least recently going first until both bounds hold. Only an
// ISBN of a sane shape is kept (see isCacheableIsbn), so junk a client sends never takes room.
// One cache serves every I/O thread: each call holds its lock only for a map lookup and a list
// splice (and, when keeping, the evictions).

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "http/handler.hpp"

namespace qimo {

// The longest ISBN kept: 13 digits and 4 separators.
inline constexpr std::size_t kMaxCacheableIsbnBytes = 17;

// Whether isbn has the shape of an ISBN-10 or ISBN-13 as people write them: 10 or 13 digits (an
// ISBN-10 may end in X or x), with single hyphens or spaces between them. The check digit is not
// checked: a wrong one is still a plausible query, and its answer is kept like any other.
bool isCacheableIsbn(std::string_view isbn);

class IsbnCache {
  public:
    using Clock = std::chrono::steady_clock;

    // capacity: answers at most; byteLimit: the bytes counted for them (see entryBytes) at most.
    IsbnCache(std::size_t capacity, std::size_t byteLimit);
    IsbnCache(const IsbnCache&) = delete;
    IsbnCache& operator=(const IsbnCache&) = delete;

    // The kept answer, byte for byte, unless there is none or it has expired (then it goes).
    std::optional<HttpResponse> find(const std::string& isbn, Clock::time_point now = Clock::now());
    // Keeps a JSON answer for ttl, replacing any earlier one for the same ISBN. An ISBN of another
    // shape, or an answer larger than the whole byte limit, is not kept.
    void keep(const std::string& isbn, const HttpResponse& answer, std::chrono::seconds ttl,
              Clock::time_point now = Clock::now());

    // The bytes one kept answer is counted for: its ISBN, its body and the cache's bookkeeping.
    static std::size_t entryBytes(std::string_view isbn, std::string_view body);

    struct Usage {
        std::size_t entries = 0;
        std::size_t bytes = 0;  // as entryBytes counts them
    };
    Usage usage() const;
    std::size_t size() const { return usage().entries; }

  private:
    struct Entry {
        std::string isbn;
        int status = 0;
        std::string body;
        Clock::time_point expires;
    };
    void erase(std::list<Entry>::iterator entry);

    const std::size_t capacity_;
    const std::size_t byteLimit_;
    mutable std::mutex mutex_;
    std::size_t bytes_ = 0;    // under mutex_
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator>
        index_;  // keys view the entries' isbn
};

}  // namespace qimo
