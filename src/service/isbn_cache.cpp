/*
 * Keeps answers by ISBN in a mutex-guarded list, most recently used first, with an index of
 * iterators into it; stale entries go when looked up, the least recently used when room is needed.
 */
#include "service/isbn_cache.hpp"

#include "service/request_rules.hpp"

namespace qimo {

// With 0, the eviction loop in keep would go on to erase from an empty list.
IsbnCache::IsbnCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::optional<HttpResponse> IsbnCache::find(const std::string& isbn, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto at = index_.find(isbn);
    if (at == index_.end()) return std::nullopt;
    auto entry = at->second;
    if (entry->expires <= now) {
        erase(entry);
        return std::nullopt;
    }
    // Splicing relinks the node, so the iterator stored in index_ stays valid.
    recent_.splice(recent_.begin(), recent_, entry);
    return jsonResponse(entry->status, entry->body);
}

void IsbnCache::keep(const std::string& isbn, const HttpResponse& answer, std::chrono::seconds ttl,
                     Clock::time_point now) {
    std::lock_guard lock(mutex_);
    // The old entry goes first: emplace would not replace its index slot.
    if (auto at = index_.find(isbn); at != index_.end()) erase(at->second);
    while (recent_.size() >= capacity_) erase(std::prev(recent_.end()));
    recent_.push_front(Entry{isbn, answer.status, answer.body, now + ttl});
    index_.emplace(recent_.front().isbn, recent_.begin());
}

std::size_t IsbnCache::size() const {
    std::lock_guard lock(mutex_);
    return index_.size();
}

void IsbnCache::erase(std::list<Entry>::iterator entry) {
    // The key lives in the list node, so the index entry must go before it; callers already hold
    // mutex_.
    index_.erase(entry->isbn);
    recent_.erase(entry);
}

}  // namespace qimo
