#pragma once

// The public port's connection cap and the rules of its slots, all in one place: a slot is what an
// open client connection takes under the cap. How many are taken, which connections may be closed
// to free a slot for a client waiting in the listen queue and in which order, which I/O thread is
// asked to close one, waiting for a client, asking and asking again, and when the port is paused.
// The server only carries out the steps it is told (accept, watch the listen queue, ask a thread,
// look again later); a connection tells its thread's WorkerSlots which list it belongs to and
// answers whether it may be closed.
//
// The rules:
// - Below the cap (and with a descriptor free in the process's budget) clients are accepted.
// - At the cap nothing more is accepted: new clients wait in the kernel's listen queue. When one
//   waits, a slot is freed for it by closing a connection that holds nothing being worked on:
//   first one that was served and now waits (a keep-alive connection idle between requests, or
//   one lingering after its last answer), oldest first; then a request head that has been
//   arriving for longer than the grace, oldest first. A connection with request bytes waiting
//   unread, a head read whole, or a request being worked on or answered never frees its slot.
// - Each I/O thread publishes the oldest connection of each of its two lists. The thread whose
//   connection is oldest is asked; a thread that finds nothing it may close (its connections had
//   bytes waiting unread) is passed over until it publishes again, and the next one is asked. A
//   thread asked first checks that a slot is still needed.
// - With no thread left to ask the port is paused: new clients keep waiting until a connection
//   goes or joins a list, and every so often every thread is asked again (heads pass the grace,
//   and exchanges give descriptors back, without telling anyone). paused() says so from the
//   same facts the choice of thread is made from: readiness reports it.
// - The open count goes up once per accepted connection and down once per closed one; a second
//   close is a fault (a debug build asserts).
//
// Threads: the counts and what the threads publish are atomics, readable anywhere; the steps are
// taken on the accepting thread only; a WorkerSlots is used on its own I/O thread only.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/intrusive/list.hpp>

#include "base/descriptor_budget.hpp"

namespace qimo {

// How long a request head may take to arrive before its connection can be closed to free a slot:
// a quarter of the head's time limit, at most kMaxHeadGrace. Long enough for a client's first
// bytes to follow its handshake, short enough that a flood of slow heads cannot keep the listen
// queue, and the clients in it, waiting for long.
inline constexpr std::chrono::milliseconds kMaxHeadGrace{250};
constexpr std::chrono::steady_clock::duration headGrace(
    std::chrono::steady_clock::duration headLimit) {
    return std::min<std::chrono::steady_clock::duration>(kMaxHeadGrace, headLimit / 4);
}

// Which of its thread's lists a connection is in.
enum class SlotKind {
    none,    // being read whole, worked on or answered: never closed to free a slot
    served,  // served and now waiting (idle, or lingering after its last answer)
    head,    // its request head is arriving (or has not begun to)
};

using SlotHook =
    boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// A connection as the slot rules see it.
class SlotHolder : public SlotHook {
  public:
    using Clock = std::chrono::steady_clock;

    SlotHolder(const SlotHolder&) = delete;
    SlotHolder& operator=(const SlotHolder&) = delete;

    SlotKind slotKind() const { return kind_; }
    // Since when it has waited, or its head has been arriving.
    Clock::time_point slotSince() const { return since_; }

    // Whether closing it now loses nothing the client sent (no bytes waiting unread).
    virtual bool mayFreeSlot() = 0;
    // Closes it to free its slot; it leaves its list (WorkerSlots::place with SlotKind::none).
    virtual void closeToFreeSlot() = 0;

  protected:
    SlotHolder() = default;
    ~SlotHolder() = default;

  private:
    friend class WorkerSlots;
    SlotKind kind_ = SlotKind::none;
    Clock::time_point since_{};
};

// What a thread answers when asked to free a slot.
struct SlotAnswer {
    enum class Outcome { closed, nothingClosable, notNeeded };
    Outcome outcome = Outcome::nothingClosable;
    std::uint64_t version = 0;  // what the thread had published when it answered
};

class SlotPolicy {
  public:
    using Clock = std::chrono::steady_clock;

    struct Config {
        std::size_t maxConnections = 0;
        // How long a request head may take to arrive before its connection can free its slot
        // (headGrace).
        Clock::duration grace = kMaxHeadGrace;
        // The process's descriptors, which connections share with upstream work; none: only the
        // cap counts.
        DescriptorBudget* descriptors = nullptr;
        std::size_t workers = 1;  // I/O threads that hold connections
    };

    // Where the accepting side stands; only the accepting thread changes it.
    enum class State : std::uint8_t {
        accepting,  // clients are accepted as they come
        watching,   // at the cap: the listen queue is watched for a client
        waiting,    // a client waits; a slot is about to be looked for
        asking,     // a client waits; one thread is asked to close a connection
        paused,     // a client waits and no thread can be asked: looked at again shortly
        stopped,    // the drain has begun
    };

    // What the accepting thread does next.
    struct Step {
        enum class Kind {
            none,
            accept,        // accept the next client
            watch,         // wait for a client to queue up, then clientArrived()
            ask,           // ask `worker` to free a slot, then answered()
            recheckLater,  // after recheckInterval(), recheck()
        };
        Kind kind = Kind::none;
        std::size_t worker = 0;
        bool operator==(const Step&) const = default;
    };

    explicit SlotPolicy(const Config& config);

    // The count. full() on the accepting thread; opened() there once per accepted connection;
    // closed() on any thread, once per opened().
    bool full() const;
    void opened();
    void closed();
    std::size_t open() const { return open_.load(); }
    std::size_t maxConnections() const { return config_.maxConnections; }
    Clock::duration grace() const { return config_.grace; }
    std::size_t workers() const { return config_.workers; }

    // The steps, on the accepting thread.
    // Accepting found the port full.
    Step atCap();
    // A client waits in the listen queue.
    Step clientArrived(Clock::time_point now);
    // A connection went, or joined a list: a slot may be there now.
    Step seek(Clock::time_point now);
    // The thread asked has answered.
    Step answered(std::size_t worker, SlotAnswer answer, Clock::time_point now);
    // The time after recheckLater has passed: every thread may be asked again.
    Step recheck(Clock::time_point now);
    // The drain has begun: no step is taken any more.
    void stop();

    // Any thread.
    State state() const { return state_.load(); }
    // A client waits for a slot: a connection that goes or joins a list must say so (seek()).
    bool clientWaiting() const;
    // True while accepting would wait and no thread can be asked for a slot: new clients wait in
    // the listen queue. Readiness and the metrics read it.
    bool paused(Clock::time_point now) const;
    // How often a waiting client's slot is looked for again when nothing can free one.
    Clock::duration recheckInterval() const;

    // What thread `worker` holds that could free a slot: since when its oldest served connection
    // has waited and since when its oldest head has been arriving (none: no such connection).
    // On that thread (WorkerSlots); each call is a new version of what it holds.
    void publish(std::size_t worker, std::optional<Clock::time_point> oldestServed,
                 std::optional<Clock::time_point> oldestHead);
    std::uint64_t version(std::size_t worker) const;
    // Whether closing a connection now would let a waiting client in: someone waits, the cap
    // rather than the descriptors is what is missing. Where a request for a slot runs.
    bool slotNeeded() const;

  private:
    static constexpr Clock::rep kNone = Clock::time_point::max().time_since_epoch().count();
    // One cache line per thread: each writes its own on every request.
    struct alignas(64) Published {
        std::atomic<Clock::rep> oldestServed{kNone};
        std::atomic<Clock::rep> oldestHead{kNone};
        std::atomic<std::uint64_t> version{0};
        // The version at which the thread last found nothing to close (passed over while it
        // still publishes that version); written by the accepting thread.
        std::atomic<std::uint64_t> passedAt{~std::uint64_t{0}};
    };

    bool capReached() const { return open_.load() >= config_.maxConnections; }
    bool descriptorsSpent() const;
    bool passedOver(std::size_t worker) const;
    // The thread to ask now: the one whose served connection has waited longest, else the one
    // whose head has been arriving longest past the grace, among those not passed over; none
    // when nothing can free a slot, or when the descriptors rather than the cap are missing.
    std::optional<std::size_t> holder(Clock::time_point now) const;

    Config config_;
    std::atomic<std::size_t> open_{0};
    std::atomic<State> state_{State::accepting};
    std::unique_ptr<Published[]> published_;
};

// One I/O thread's connections that could free a slot, in two lists; used on that thread only.
class WorkerSlots {
  public:
    using Clock = std::chrono::steady_clock;

    WorkerSlots(SlotPolicy& policy, std::size_t worker);
    WorkerSlots(const WorkerSlots&) = delete;
    WorkerSlots& operator=(const WorkerSlots&) = delete;
    ~WorkerSlots();

    // Moves the member to the list of `kind` (none: out of both), as of `since`. True when it
    // joined a list: a waiting client may find a slot now.
    bool place(SlotHolder& member, SlotKind kind, Clock::time_point since);
    // Asked for a slot: closes the first connection that may go (served ones oldest first, then
    // heads past the grace oldest first), if a slot is still needed.
    SlotAnswer freeSlot(Clock::time_point now);

  private:
    using List = boost::intrusive::list<SlotHolder, boost::intrusive::base_hook<SlotHook>,
                                        boost::intrusive::constant_time_size<false>>;
    void publish();

    SlotPolicy& policy_;
    const std::size_t worker_;
    List served_;  // in the order they began to wait
    List heads_;   // in the order their heads began to arrive
};

}  // namespace qimo
