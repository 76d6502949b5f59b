/*
 * Turns successive readings of the metrics registry into rows of a fixed ring, and writes that
 * ring out as JSON. totalsOf folds a reading into arrays, add compares them with the previous ones
 * kept in last_ to make a row, and json and serverErrorShare read the rows back under the same
 * mutex. The constructor fixes the order of the columns and add fills them by position, so both
 * must walk the label arrays in the same nesting. HistorySampler supplies the readings from its
 * own thread.
 */
#include "admin/status_history.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "base/json.hpp"

namespace qimo {

namespace {

// The label values the service's parts give their series (api, upstream and proxy declare them;
// the admin side only reads the registry).
constexpr std::array<std::string_view, 3> kEndpoints{"goodsTemplate", "outGetImageByIsbn", "other"};
// The position is the index classOf returns, 0 to 2; "cancelled", at 3, is filled from a counter
// of its own. serverErrorShare takes index 2 as the errors, so a change of order has to be made in
// all three places.
constexpr std::array<std::string_view, 4> kClasses{"2xx", "4xx", "5xx", "cancelled"};
// The name goes into the legend and the label, the number to bucketQuantile. The constructor and
// add both loop over this array, so a new entry gives one more column per endpoint in each.
constexpr std::array<std::pair<std::string_view, double>, 3> kQuantiles{
    {{"p50", 0.5}, {"p95", 0.95}, {"p99", 0.99}}};
// Totals repeats the sizes of these arrays as plain numbers: a fifth peer here needs its exchanges
// widened from 4 as well, or add would index past the end.
constexpr std::array<std::string_view, 4> kPeers{"seller", "search", "shop", "proxy_list"};
constexpr std::array<std::string_view, 2> kOutcomes{"ok", "failed"};
constexpr std::array<std::string_view, 2> kProbeKinds{"gateway", "listed"};

// Positions in the list charts() returns. json matches them against column.chart, so both must
// keep the same order.
constexpr std::size_t kAnswersChart = 0, kLatencyChart = 1, kExchangesChart = 2, kProbesChart = 3,
                      kConnectionsChart = 4, kIsbnRatioChart = 5, kIsbnBytesChart = 6;

// The position of a label's value in names, which is also its index in the arrays of Totals. None
// when the label is missing or its value is not listed; totalsOf then leaves the series out
// instead of counting it under another name.
template <std::size_t N>
std::optional<std::size_t> indexOf(const std::array<std::string_view, N>& names,
                                   const MetricLabels& labels, const std::string& key) {
    auto label = labels.find(key);
    if (label == labels.end()) return std::nullopt;
    auto at = std::find(names.begin(), names.end(), label->second);
    if (at == names.end()) return std::nullopt;
    return static_cast<std::size_t>(at - names.begin());
}

// 1xx to 3xx count with 2xx: the service answers none of them.
std::size_t classOf(const std::string& code) {
    // Text that does not start with a number reads as 0 and so lands in the first class.
    const int status = std::atoi(code.c_str());
    if (status >= 500) return 2;
    if (status >= 400) return 1;
    return 0;
}

// Per second over dt; a total that went down (it cannot, in one process) counts as none.
float rate(double now, double before, double seconds) {
    // Ten more answers over 10 s give 1.0. The divisor is not zero because add passes at least
    // 0.001.
    return static_cast<float>(std::max(0.0, now - before) / seconds);
}

// JSON has no NaN, so an unknown value becomes null. Six significant digits are about what a float
// holds.
void writeNumber(std::string& out, float value) {
    if (std::isnan(value)) {
        out += "null";
    } else {
        fmt::format_to(std::back_inserter(out), "{:.6g}", value);
    }
}

}  // namespace

// Differences of cumulative counts are cumulative too, so the first bucket whose difference
// reaches q times the total holds the quantile. With bounds 0.1, 1, 10, +Inf, differences 50, 90,
// 99, 100 and q = 0.95, the rank 95 falls into the third bucket: 1 + 9 * (95 - 90) / (99 - 90) =
// 6.
double bucketQuantile(double q, const std::vector<std::pair<double, std::uint64_t>>& before,
                      const std::vector<std::pair<double, std::uint64_t>>& now) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    if (now.empty()) return nan;
    auto delta = [&](std::size_t i) -> double {
        // A bucket absent from the earlier reading counts from zero. The comparison comes before
        // the subtraction because the counts are unsigned and a smaller one now would wrap around.
        const std::uint64_t was = i < before.size() ? before[i].second : 0;
        return now[i].second > was ? static_cast<double>(now[i].second - was) : 0.0;
    };
    // The last bucket is +Inf, so its cumulative difference is the number of all observations in
    // the interval.
    const double total = delta(now.size() - 1);
    if (total <= 0) return nan;
    const double rank = q * total;
    double below = 0;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const double count = delta(i);
        if (count >= rank) {
            const double upper = now[i].first;
            // There is no width to interpolate over in the +Inf bucket, so the bound before it is
            // the answer; when it is the only bucket there is no finite bound at all.
            if (std::isinf(upper)) return i == 0 ? nan : now[i - 1].first;
            // The first bucket is taken to begin at zero. If its bound is negative, lower equals
            // upper and the result is that bound.
            const double lower = i == 0 ? std::min(0.0, upper) : now[i - 1].first;
            // For q above 0 the bucket before fell short of rank, so count is greater than below
            // and the divisor is not zero.
            return lower + (upper - lower) * (rank - below) / (count - below);
        }
        below = count;
    }
    // A q of at most 1 does not get here, since the last bucket's count is the total.
    return now.size() >= 2 ? now[now.size() - 2].first : nan;
}

// json writes the charts in this order and skips one without columns, which is how the two ISBN
// charts disappear when the cache is off.
const std::vector<HistoryChart>& StatusHistory::charts() {
    static const std::vector<HistoryChart> kCharts{
        {"answers", "Answers by endpoint and outcome", "per second"},
        {"latency", "Latency percentiles by endpoint", "seconds"},
        {"exchanges", "Upstream exchanges by peer and outcome", "per second"},
        {"probes", "Proxy probes by kind and outcome", "per second"},
        {"connections", "Connections of the cap", "connections"},
        {"isbnHitRatio", "ISBN cache hit ratio", "ratio"},
        {"isbnBytes", "ISBN cache bytes held", "bytes"},
    };
    return kCharts;
}

// Columns go in chart by chart: 12 for answers, 9 for latency, 8 for exchanges, 4 for probes and 2
// for connections, 35 in all, or 37 with the cache. The answers must stay first, because
// serverErrorShare computes their positions from zero.
StatusHistory::StatusHistory(std::chrono::milliseconds interval, bool isbnCache)
    : interval_(interval), isbnCache_(isbnCache) {
    for (std::string_view endpoint : kEndpoints) {
        for (std::string_view cls : kClasses) {
            columns_.push_back({kAnswersChart,
                                fmt::format("{} {}", endpoint, cls),
                                {{"endpoint", endpoint}, {"class", cls}}});
        }
    }
    for (std::string_view endpoint : kEndpoints) {
        for (const auto& [name, q] : kQuantiles) {
            columns_.push_back({kLatencyChart,
                                fmt::format("{} {}", endpoint, name),
                                {{"endpoint", endpoint}, {"quantile", name}}});
        }
    }
    for (std::string_view peer : kPeers) {
        for (std::string_view outcome : kOutcomes) {
            columns_.push_back({kExchangesChart,
                                fmt::format("{} {}", peer, outcome),
                                {{"peer", peer}, {"outcome", outcome}}});
        }
    }
    for (std::string_view kind : kProbeKinds) {
        for (std::string_view outcome : kOutcomes) {
            columns_.push_back({kProbesChart,
                                fmt::format("{} {}", kind, outcome),
                                {{"kind", kind}, {"outcome", outcome}}});
        }
    }
    columns_.push_back({kConnectionsChart, "open", {}});
    columns_.push_back({kConnectionsChart, "cap", {}});
    if (isbnCache_) {
        columns_.push_back({kIsbnRatioChart, "hit ratio", {}});
        columns_.push_back({kIsbnBytesChart, "bytes", {}});
    }
    ring_.resize(kCapacity);
    // Every row gets its floats here, so add overwrites them in place and the ring does not grow:
    // 720 rows of 35 four-byte floats are 100,800 bytes.
    for (Row& row : ring_) row.values.assign(columns_.size(), 0.0F);
}

// Series that fall into one cell are summed: codes 200 and 204 both add to 2xx. Families not named
// here are ignored, and a family missing from the sample leaves its totals at zero.
StatusHistory::Totals StatusHistory::totalsOf(const std::vector<MetricSample>& sample) {
    Totals t;
    for (const MetricSample& s : sample) {
        const MetricLabels& l = s.labels;
        if (s.family == "qimo_http_requests_total") {
            auto endpoint = indexOf(kEndpoints, l, "endpoint");
            auto code = l.find("code");
            if (endpoint && code != l.end()) t.answers[*endpoint][classOf(code->second)] += s.value;
        } else if (s.family == "qimo_http_requests_cancelled_total") {
            if (auto endpoint = indexOf(kEndpoints, l, "endpoint"))
                t.answers[*endpoint][3] += s.value;
        } else if (s.family == "qimo_http_request_duration_seconds") {
            // The bucket list replaces what was there instead of being added to it, so of two
            // series with the same endpoint the later one would count.
            if (auto endpoint = indexOf(kEndpoints, l, "endpoint"))
                t.latency[*endpoint] = s.buckets;
        } else if (s.family == "qimo_upstream_exchanges_total") {
            auto peer = indexOf(kPeers, l, "peer");
            auto outcome = indexOf(kOutcomes, l, "outcome");
            if (peer && outcome) t.exchanges[*peer][*outcome] += s.value;
        } else if (s.family == "qimo_proxy_probes_total") {
            auto kind = indexOf(kProbeKinds, l, "kind");
            auto outcome = indexOf(kOutcomes, l, "outcome");
            if (kind && outcome) t.probes[*kind][*outcome] += s.value;
        } else if (s.family == "qimo_http_connections") {
            t.connections = s.value;
        } else if (s.family == "qimo_http_connections_max") {
            t.connectionsMax = s.value;
        } else if (s.family == "qimo_isbn_cache_hits_total") {
            t.isbnHits = s.value;
        } else if (s.family == "qimo_isbn_cache_misses_total") {
            t.isbnMisses = s.value;
        } else if (s.family == "qimo_isbn_cache_bytes") {
            t.isbnBytes = s.value;
        }
    }
    return t;
}

void StatusHistory::add(const std::vector<MetricSample>& sample,
                        std::chrono::system_clock::time_point wall,
                        std::chrono::steady_clock::time_point steady) {
    // Done before the lock is taken, so readers of the ring wait only for the arithmetic below.
    Totals now = totalsOf(sample);
    std::lock_guard lock(mutex_);
    // Counters may already hold counts from before the history began; with nothing to subtract, a
    // row made from them would show a false peak.
    if (!last_) {
        last_.emplace(std::move(now), steady);
        return;
    }
    // A reference into last_: it must not be used after the emplace at the end, which destroys the
    // old totals.
    const Totals& was = last_->first;
    // The steady clock gives the length of the interval, since the wall clock can be set; wall
    // time only dates the row. The floor of a millisecond keeps the division finite when two calls
    // carry the same time.
    const double seconds =
        std::max(0.001, std::chrono::duration<double>(steady - last_->second).count());
    Row& row = ring_[next_];
    row.time = std::chrono::duration<double>(wall.time_since_epoch()).count();
    // c advances through the columns in the constructor's order. A column inserted there needs its
    // value written at the same place here, or all later values shift into the wrong series.
    std::size_t c = 0;
    for (std::size_t e = 0; e < kEndpoints.size(); ++e) {
        for (std::size_t k = 0; k < kClasses.size(); ++k)
            row.values[c++] = rate(now.answers[e][k], was.answers[e][k], seconds);
    }
    for (std::size_t e = 0; e < kEndpoints.size(); ++e) {
        for (const auto& [name, q] : kQuantiles) {
            row.values[c++] = static_cast<float>(bucketQuantile(q, was.latency[e], now.latency[e]));
        }
    }
    for (std::size_t p = 0; p < kPeers.size(); ++p) {
        for (std::size_t o = 0; o < kOutcomes.size(); ++o)
            row.values[c++] = rate(now.exchanges[p][o], was.exchanges[p][o], seconds);
    }
    for (std::size_t k = 0; k < kProbeKinds.size(); ++k) {
        for (std::size_t o = 0; o < kOutcomes.size(); ++o)
            row.values[c++] = rate(now.probes[k][o], was.probes[k][o], seconds);
    }
    row.values[c++] = static_cast<float>(now.connections);
    row.values[c++] = static_cast<float>(now.connectionsMax);
    if (isbnCache_) {
        // Each growth is held at zero or more before the sum, so the ratio stays between 0 and 1:
        // 3 hits and 1 miss give 0.75. Without lookups it is NaN, not 0, as nothing was missed.
        const double hits = std::max(0.0, now.isbnHits - was.isbnHits);
        const double lookups = hits + std::max(0.0, now.isbnMisses - was.isbnMisses);
        row.values[c++] = lookups > 0 ? static_cast<float>(hits / lookups)
                                      : std::numeric_limits<float>::quiet_NaN();
        row.values[c++] = static_cast<float>(now.isbnBytes);
    }
    // next_ is the slot to write, which is also the oldest row once the ring is full; count_ then
    // stays at kCapacity.
    next_ = (next_ + 1) % kCapacity;
    count_ = std::min(count_ + 1, kCapacity);
    last_.emplace(std::move(now), steady);
}

std::size_t StatusHistory::rows() const {
    std::lock_guard lock(mutex_);
    return count_;
}

// Needs no lock: the sizes it reads do not change after construction. The heap memory behind
// columns_ and last_ is not in the figure.
std::size_t StatusHistory::memoryBytes() const {
    return sizeof(*this) + ring_.capacity() * (sizeof(Row) + columns_.size() * sizeof(float));
}

std::optional<double> StatusHistory::serverErrorShare(std::chrono::seconds window) const {
    // The window in whole rows: 300 s at 5 s is 60. A window shorter than the interval still reads
    // one row. The interval must not be zero.
    const auto wanted = static_cast<std::size_t>(
        std::max<std::int64_t>(1, std::chrono::milliseconds(window) / interval_));
    std::lock_guard lock(mutex_);
    double errors = 0, all = 0;
    for (std::size_t i = 1; i <= std::min(wanted, count_); ++i) {
        // Walks back from the newest row. Adding kCapacity first keeps the unsigned index from
        // wrapping: with next_ 0 and i 1 it is 719.
        const Row& row = ring_[(next_ + kCapacity - i) % kCapacity];
        for (std::size_t e = 0; e < kEndpoints.size(); ++e) {
            for (std::size_t k = 0; k < kClasses.size(); ++k) {
                // The answers fill the first columns, four per endpoint, so the 5xx of the second
                // endpoint is column 1 * 4 + 2 = 6.
                const float v = row.values[e * kClasses.size() + k];
                all += v;
                if (k == 2) errors += v;
            }
        }
    }
    if (all <= 0) return std::nullopt;
    // Adding rates stands in for adding counts as long as the rows cover intervals of about the
    // same length.
    return errors / all;
}

std::string StatusHistory::json() const {
    // Held until the text is complete, so that times and values come from the same rows; add waits
    // meanwhile.
    std::lock_guard lock(mutex_);
    std::string out;
    // About eight bytes a value.
    out.reserve(1024 + count_ * (columns_.size() + 1) * 9);
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{{\"intervalSeconds\":{:g},\"capacity\":{},\"time\":[",
                   std::chrono::duration<double>(interval_).count(), kCapacity);
    // The oldest row. With 3 rows and next_ 3 it is 0; with a full ring and next_ 11 it is 11.
    const std::size_t first = (next_ + kCapacity - count_) % kCapacity;
    for (std::size_t i = 0; i < count_; ++i) {
        if (i > 0) out += ',';
        fmt::format_to(it, "{:.3f}", ring_[(first + i) % kCapacity].time);
    }
    out += "],\"charts\":[";
    const std::vector<HistoryChart>& all = charts();
    bool firstChart = true;
    for (std::size_t chart = 0; chart < all.size(); ++chart) {
        bool firstSeries = true;
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const HistoryColumn& column = columns_[c];
            if (column.chart != chart) continue;
            // A chart is opened only when its first column turns up, so one without columns leaves
            // neither an empty object nor a stray comma.
            if (firstSeries) {
                if (!firstChart) out += ',';
                firstChart = false;
                fmt::format_to(it, "{{\"id\":{},\"title\":{},\"unit\":{},\"series\":[",
                               writeJson(all[chart].id), writeJson(all[chart].title),
                               writeJson(all[chart].unit));
            } else {
                out += ',';
            }
            firstSeries = false;
            fmt::format_to(it, "{{\"label\":{},\"labels\":{{", writeJson(column.label));
            for (std::size_t l = 0; l < column.labels.size(); ++l) {
                if (l > 0) out += ',';
                fmt::format_to(it, "{}:{}", writeJson(column.labels[l].first),
                               writeJson(column.labels[l].second));
            }
            out += "},\"values\":[";
            // Goes through the rows in the same order as "time" above, so the value at position i
            // belongs to the time at position i.
            for (std::size_t i = 0; i < count_; ++i) {
                if (i > 0) out += ',';
                writeNumber(out, ring_[(first + i) % kCapacity].values[c]);
            }
            out += "]}";
        }
        if (!firstSeries) out += "]}";
    }
    out += "]}\n";
    return out;
}

HistorySampler::HistorySampler(const MetricsRegistry& registry, StatusHistory& history)
    : thread_([&registry, &history](const std::stop_token& stop) {
          // The mutex is local and guards no data; it is here because waiting on the condition
          // variable needs a lock.
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          while (!stop.stop_requested()) {
              // The wait starts after the sample is added, so the real period is a little over the
              // interval; add therefore measures the time instead of assuming it.
              history.add(registry.sample(), std::chrono::system_clock::now(),
                          std::chrono::steady_clock::now());
              // Wakes at once when stop is requested: the destructor never waits an interval.
              wake.wait_for(lock, stop, history.interval(), [] { return false; });
          }
      }) {}

HistorySampler::~HistorySampler() {
    // The stop has to come before the join, or the loop would never end. A sample already under
    // way is finished first, so registry and history are still used until join returns.
    thread_.request_stop();
    thread_.join();
}

}  // namespace qimo
