#include "http/slot_policy.hpp"

#include <algorithm>
#include <cassert>

namespace qimo {

namespace {

constexpr std::uint64_t kNotPassed = ~std::uint64_t{0};

}  // namespace

SlotPolicy::SlotPolicy(const Config& config)
    : config_(config),
      published_(std::make_unique<Published[]>(std::max<std::size_t>(1, config.workers))) {
    config_.workers = std::max<std::size_t>(1, config.workers);
}

bool SlotPolicy::descriptorsSpent() const {
    return config_.descriptors != nullptr && config_.descriptors->available() == 0;
}

bool SlotPolicy::full() const { return capReached() || descriptorsSpent(); }

void SlotPolicy::opened() {
    open_.fetch_add(1);
    if (config_.descriptors != nullptr) config_.descriptors->take(1);
}

void SlotPolicy::closed() {
    [[maybe_unused]] const std::size_t before = open_.fetch_sub(1);
    assert(before > 0 && "a connection was counted closed twice");
    if (config_.descriptors != nullptr) config_.descriptors->give(1);
}

SlotPolicy::Step SlotPolicy::atCap() {
    if (state_.load() != State::accepting) return {};
    state_.store(State::watching);
    return {Step::Kind::watch};
}

SlotPolicy::Step SlotPolicy::clientArrived(Clock::time_point now) {
    if (state_.load() != State::watching) return {};
    state_.store(State::waiting);
    return seek(now);
}

SlotPolicy::Step SlotPolicy::seek(Clock::time_point now) {
    // While a thread is asked its answer comes first; with no client waiting there is nothing to
    // look for.
    const State state = state_.load();
    if (state != State::waiting && state != State::paused) return {};
    if (!full()) {
        state_.store(State::accepting);
        return {Step::Kind::accept};
    }
    const std::optional<std::size_t> worker = holder(now);
    if (!worker) {
        // Already paused: the look again is due already.
        if (state == State::paused) return {};
        state_.store(State::paused);
        return {Step::Kind::recheckLater};
    }
    state_.store(State::asking);
    return {Step::Kind::ask, *worker};
}

SlotPolicy::Step SlotPolicy::answered(std::size_t worker, SlotAnswer answer,
                                      Clock::time_point now) {
    if (state_.load() != State::asking) return {};
    // Found nothing it may close: passed over until what it holds changes, the next is asked.
    if (answer.outcome == SlotAnswer::Outcome::nothingClosable) {
        published_[worker].passedAt.store(answer.version);
    }
    state_.store(State::waiting);
    return seek(now);
}

SlotPolicy::Step SlotPolicy::recheck(Clock::time_point now) {
    if (state_.load() != State::paused) return {};
    state_.store(State::waiting);
    // Bytes found waiting may have been read since, and a thread may close something now.
    for (std::size_t i = 0; i < config_.workers; ++i) published_[i].passedAt.store(kNotPassed);
    return seek(now);
}

void SlotPolicy::stop() { state_.store(State::stopped); }

bool SlotPolicy::clientWaiting() const {
    const State state = state_.load();
    return state == State::waiting || state == State::asking || state == State::paused;
}

bool SlotPolicy::slotNeeded() const {
    return clientWaiting() && capReached() && !descriptorsSpent();
}

bool SlotPolicy::passedOver(std::size_t worker) const {
    const Published& published = published_[worker];
    return published.passedAt.load() == published.version.load(std::memory_order_acquire);
}

std::optional<std::size_t> SlotPolicy::holder(Clock::time_point now) const {
    // Closing a connection would hand its descriptor to upstream work that waits for one, not to
    // the client: only the cap is worth freeing a slot under.
    if (!capReached() || descriptorsSpent()) return std::nullopt;
    std::optional<std::size_t> found;
    Clock::rep oldest = kNone;
    for (std::size_t i = 0; i < config_.workers; ++i) {
        if (passedOver(i)) continue;
        const Clock::rep since = published_[i].oldestServed.load(std::memory_order_relaxed);
        if (since < oldest) {
            oldest = since;
            found = i;
        }
    }
    if (found) return found;
    const Clock::rep graceEnd = (now - config_.grace).time_since_epoch().count();
    for (std::size_t i = 0; i < config_.workers; ++i) {
        if (passedOver(i)) continue;
        const Clock::rep since = published_[i].oldestHead.load(std::memory_order_relaxed);
        if (since <= graceEnd && since < oldest) {
            oldest = since;
            found = i;
        }
    }
    return found;
}

bool SlotPolicy::paused(Clock::time_point now) const {
    if (descriptorsSpent()) return true;
    return capReached() && !holder(now);
}

SlotPolicy::Clock::duration SlotPolicy::recheckInterval() const {
    return std::clamp<Clock::duration>(config_.grace / 4, std::chrono::milliseconds(10),
                                       std::chrono::milliseconds(100));
}

void SlotPolicy::publish(std::size_t worker, std::optional<Clock::time_point> oldestServed,
                         std::optional<Clock::time_point> oldestHead) {
    Published& published = published_[worker];
    published.oldestServed.store(oldestServed ? oldestServed->time_since_epoch().count() : kNone,
                                 std::memory_order_relaxed);
    published.oldestHead.store(oldestHead ? oldestHead->time_since_epoch().count() : kNone,
                               std::memory_order_relaxed);
    // Only this thread writes its version.
    published.version.store(published.version.load(std::memory_order_relaxed) + 1,
                            std::memory_order_release);
}

std::uint64_t SlotPolicy::version(std::size_t worker) const {
    return published_[worker].version.load(std::memory_order_acquire);
}

WorkerSlots::WorkerSlots(SlotPolicy& policy, std::size_t worker)
    : policy_(policy), worker_(worker) {}

WorkerSlots::~WorkerSlots() {
    // Members still listed (a context torn down with connections in it) keep no link to us.
    served_.clear();
    heads_.clear();
}

bool WorkerSlots::place(SlotHolder& member, SlotKind kind, Clock::time_point since) {
    if (kind == member.kind_ && (kind == SlotKind::none || since == member.since_)) return false;
    if (member.is_linked()) member.unlink();
    member.kind_ = kind;
    member.since_ = since;
    if (kind == SlotKind::served) {
        served_.push_back(member);
    } else if (kind == SlotKind::head) {
        // Kept in the order heads began to arrive: a client taken from the listen queue may have
        // begun before those accepted earlier. Most arrive last, so the walk is short.
        auto at = heads_.end();
        while (at != heads_.begin() && std::prev(at)->since_ > since) --at;
        heads_.insert(at, member);
    }
    publish();
    return kind != SlotKind::none;
}

void WorkerSlots::publish() {
    auto oldest = [](const List& list) -> std::optional<Clock::time_point> {
        if (list.empty()) return std::nullopt;
        return list.front().slotSince();
    };
    policy_.publish(worker_, oldest(served_), oldest(heads_));
}

SlotAnswer WorkerSlots::freeSlot(Clock::time_point now) {
    // The client may have been let in meanwhile, or upstream work taken the descriptor a close
    // would free: then a close would only cost a connection.
    if (!policy_.slotNeeded()) {
        return {SlotAnswer::Outcome::notNeeded, policy_.version(worker_)};
    }
    for (SlotHolder& member : served_) {
        if (member.mayFreeSlot()) {
            member.closeToFreeSlot();
            return {SlotAnswer::Outcome::closed, policy_.version(worker_)};
        }
    }
    for (SlotHolder& member : heads_) {
        if (now - member.slotSince() < policy_.grace()) break;  // the rest began later still
        if (member.mayFreeSlot()) {
            member.closeToFreeSlot();
            return {SlotAnswer::Outcome::closed, policy_.version(worker_)};
        }
    }
    return {SlotAnswer::Outcome::nothingClosable, policy_.version(worker_)};
}

}  // namespace qimo
