#include "api/isbn/cache.hpp"

namespace qimo {

bool isCacheableIsbn(std::string_view isbn) {
    if (isbn.size() > kMaxCacheableIsbnBytes) return false;
    std::size_t digits = 0;
    bool endsInX = false;
    bool afterSeparator = false;
    for (std::size_t i = 0; i < isbn.size(); ++i) {
        const char c = isbn[i];
        if (endsInX) return false;  // X only as the last character
        if (c >= '0' && c <= '9') {
            ++digits;
            afterSeparator = false;
        } else if (c == 'X' || c == 'x') {
            endsInX = true;
            ++digits;
            afterSeparator = false;
        } else if (c == '-' || c == ' ') {
            // Only between two digits, one at a time.
            if (i == 0 || afterSeparator) return false;
            afterSeparator = true;
        } else {
            return false;
        }
    }
    if (afterSeparator) return false;
    return endsInX ? digits == 10 : digits == 10 || digits == 13;
}

// Besides the ISBN and the body: the list and map nodes, the index's bucket and the allocator's
// headers and rounding, as bench/isbn_cache_memory.cpp measures them for real answers (241 bytes
// per answer with GCC 12 and glibc), so that the bytes counted are near the resident memory.
constexpr std::size_t kEntryOverhead = 240;

std::size_t IsbnCache::entryBytes(std::string_view isbn, std::string_view body) {
    return isbn.size() + body.size() + kEntryOverhead;
}

IsbnCache::IsbnCache(std::size_t capacity, std::size_t byteLimit)
    : capacity_(capacity == 0 ? 1 : capacity), byteLimit_(byteLimit) {}

std::optional<HttpResponse> IsbnCache::find(const std::string& isbn, Clock::time_point now) {
    if (!isCacheableIsbn(isbn)) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto at = index_.find(isbn);
    if (at == index_.end()) return std::nullopt;
    auto entry = at->second;
    if (entry->expires <= now) {
        erase(entry);
        return std::nullopt;
    }
    recent_.splice(recent_.begin(), recent_, entry);
    return jsonResponse(entry->status, entry->body);
}

void IsbnCache::keep(const std::string& isbn, const HttpResponse& answer, std::chrono::seconds ttl,
                     Clock::time_point now) {
    if (!isCacheableIsbn(isbn)) return;
    const std::size_t cost = entryBytes(isbn, answer.body);
    std::lock_guard lock(mutex_);
    // The earlier answer goes in any case: it is older than the one given now.
    if (auto at = index_.find(isbn); at != index_.end()) erase(at->second);
    if (cost > byteLimit_) return;
    while (!recent_.empty() && (recent_.size() >= capacity_ || bytes_ + cost > byteLimit_))
        erase(std::prev(recent_.end()));
    recent_.push_front(Entry{isbn, answer.status, answer.body, now + ttl});
    index_.emplace(recent_.front().isbn, recent_.begin());
    bytes_ += cost;
}

IsbnCache::Usage IsbnCache::usage() const {
    std::lock_guard lock(mutex_);
    return Usage{index_.size(), bytes_};
}

void IsbnCache::erase(std::list<Entry>::iterator entry) {
    bytes_ -= entryBytes(entry->isbn, entry->body);
    index_.erase(entry->isbn);
    recent_.erase(entry);
}

}  // namespace qimo
