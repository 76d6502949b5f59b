#pragma once

// Answers of the ISBN endpoint kept for a while, under the ISBN as the client sent it; when full,
// the answer used least recently goes first. One cache serves every I/O thread: each call holds
// its lock only for a map lookup and a list splice.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/http_types.hpp"

namespace qimo {

class IsbnCache {
  public:
    using Clock = std::chrono::steady_clock;

    explicit IsbnCache(std::size_t capacity);
    IsbnCache(const IsbnCache&) = delete;
    IsbnCache& operator=(const IsbnCache&) = delete;

    // The kept answer, byte for byte, unless there is none or it has expired (then it goes).
    std::optional<HttpResponse> find(const std::string& isbn, Clock::time_point now = Clock::now());
    // Keeps a JSON answer for ttl, replacing any earlier one for the same ISBN.
    void keep(const std::string& isbn, const HttpResponse& answer, std::chrono::seconds ttl,
              Clock::time_point now = Clock::now());
    std::size_t size() const;

  private:
    struct Entry {
        std::string isbn;
        int status = 0;
        std::string body;
        Clock::time_point expires;
    };
    void erase(std::list<Entry>::iterator entry);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator>
        index_;  // keys view the entries' isbn
};

}  // namespace qimo
