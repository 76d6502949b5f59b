/*
 * Renders one StatusData snapshot as an HTML page or as a JSON document, each built as text in one
 * string, with no state kept between calls. Both forms judge ages and verdicts at data.now instead
 * of reading the clock, and list the proxies in the order newestFirst gives. The page passes text
 * from the data through escapeHtml, while the JSON form leaves quoting to the JSON writer. That
 * form is made in two parts: a document of everything but the proxies, and the proxy array, which
 * is spliced into the document's text.
 */
#include "admin/status_page.hpp"

#include <algorithm>
#include <cassert>
#include <iterator>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/json.hpp"
#include "proxy/health_verdict.hpp"

namespace qimo {

namespace {

// Records most recently checked first; equal times by host so the order is stable.
std::vector<const StatusProxyRecord*> newestFirst(const std::vector<StatusProxyRecord>& records) {
    // Holds pointers into records, so nothing is copied for the sort; the result is usable only
    // while that vector lives unchanged.
    std::vector<const StatusProxyRecord*> sorted;
    sorted.reserve(records.size());
    for (const StatusProxyRecord& record : records) sorted.push_back(&record);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        if (a->health.LastCheck != b->health.LastCheck)
            return a->health.LastCheck > b->health.LastCheck;
        return a->host < b->host;
    });
    return sorted;
}

// Whole seconds since the last check; a record written after `now` was taken counts as just now.
std::int64_t ageSeconds(const ProxyHealth& health, HealthClock::time_point now) {
    // The cast drops the fraction, so 59.9 s reads as 59. The clamp is needed because a check
    // later than now gives a negative age.
    auto age = std::chrono::duration_cast<std::chrono::seconds>(now - health.LastCheck);
    return std::max<std::int64_t>(0, age.count());
}

// Keeps the fraction, unlike the age in seconds: 1,500,000 ns is 1.5.
double inMilliseconds(std::chrono::nanoseconds duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Appends the proxies, most recently checked first, as writeJson writes objects (keys ascending,
// numbers as doubles), but straight into the answer: with thousands of records, a document of
// objects costs several times the text.
void appendProxiesJson(std::string& out, const StatusData& data) {
    // The keys are written by hand, so a new field has to be put at its alphabetical place to keep
    // the order that writeJson gives the rest of the document.
    out += '[';
    bool first = true;
    for (const StatusProxyRecord* record : newestFirst(data.proxies)) {
        const ProxyHealth& h = record->health;
        // The comma belongs to the start of every object but the first, so an empty registry gives
        // a plain empty array.
        out += first ? "{\"failCount\":" : ",{\"failCount\":";
        first = false;
        appendJsonNumber(out, static_cast<double>(h.FailCount));
        out += ",\"host\":";
        appendJsonString(out, sanitizeUtf8(record->host));
        out += ",\"lastCheckAgeSeconds\":";
        appendJsonNumber(out, static_cast<double>(ageSeconds(h, data.now)));
        out += ",\"responseTimeMs\":";
        appendJsonNumber(out, inMilliseconds(h.ResponseTime));
        out += ",\"successCount\":";
        appendJsonNumber(out, static_cast<double>(h.SuccessCount));
        out += ",\"verdict\":";
        appendJsonString(out, verdictLabel(verdictOf(h, data.now)));
        out += '}';
    }
    out += ']';
}

// The sum over all endpoints and codes, zero when there are none. Only the page shows it; the JSON
// form gives the single counts.
std::uint64_t totalRequests(const std::vector<StatusRequestCount>& requests) {
    std::uint64_t total = 0;
    for (const StatusRequestCount& r : requests) total += r.count;
    return total;
}

}  // namespace

// Replaces the five characters that have a meaning in HTML, so the result can stand in element
// text and in quoted attributes. One pass over the input means the ampersands it produces are not
// escaped again. Going byte by byte does not break UTF-8, whose multi-byte sequences hold no ASCII
// bytes.
std::string escapeHtml(std::string_view text) {
    std::string out;
    // Only a starting size: each replacement is longer than the character it stands for, and the
    // string grows as needed.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The largest unit that is not zero is shown with all the smaller ones, even at zero: 90 s is "1m
// 30s" and 3600 s is "1h 0m 0s". A negative uptime gives "0s".
std::string formatUptime(std::chrono::seconds uptime) {
    std::int64_t s = std::max<std::int64_t>(0, uptime.count());
    // Division and remainder go from left to right, so each unit is the quotient cut to its range:
    // for 90061 s the hours are 90061 / 3600 = 25, and 25 % 24 = 1, next to 1 day, 1 minute and 1
    // second.
    const std::int64_t days = s / 86400, hours = s / 3600 % 24, minutes = s / 60 % 60,
                       seconds = s % 60;
    std::string out;
    if (days > 0) out += fmt::format("{}d ", days);
    if (days > 0 || hours > 0) out += fmt::format("{}h ", hours);
    if (days > 0 || hours > 0 || minutes > 0) out += fmt::format("{}m ", minutes);
    out += fmt::format("{}s", seconds);
    return out;
}

// The time is floored to whole seconds first, so that the text carries no fraction. Both output
// forms use it, which keeps their times comparable as text.
std::string formatUtcTime(std::chrono::system_clock::time_point time) {
    return fmt::format("{:%Y-%m-%d %H:%M:%S}Z", std::chrono::floor<std::chrono::seconds>(time));
}

// share is a fraction, not a percentage, and each limit belongs to the worse side: 0.01 is already
// "warn" and 0.05 already "bad". The word returned goes into the page as a CSS class.
std::string_view serverErrorShareClass(double share) {
    if (share < 0.01) return "good";
    if (share < 0.05) return "warn";
    return "bad";
}

// Writes the page from top to bottom. The connections line, the error share with the charts, and
// the ISBN section appear only when the data holds them; the tables are there in any case, with a
// placeholder row when empty.
std::string renderStatusHtml(const StatusData& data) {
    std::string out;
    // About 250 bytes per registry row and 300 per failure.
    out.reserve(8192 + data.proxies.size() * 256 + data.failures.size() * 320);
    // Appends at the end of out, as out += does, so the two can be mixed freely. The iterator
    // refers to the string itself and not to its buffer, so it stays valid when the string grows.
    auto it = std::back_inserter(out);
    // Style and scripts are the admin port's own (the Content-Security-Policy allows nothing
    // else); without JavaScript the page reloads itself instead.
    fmt::format_to(it,
                   "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                   "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
                   "<noscript><meta http-equiv=\"refresh\" content=\"{}\"></noscript>"
                   "<title>qimo-api status</title>"
                   "<link rel=\"icon\" href=\"/status/favicon.svg\" type=\"image/svg+xml\">"
                   "<link rel=\"stylesheet\" href=\"/status/uPlot.min.css\">"
                   "<link rel=\"stylesheet\" href=\"/status/status.css\">"
                   "<script src=\"/status/uPlot.iife.min.js\" defer></script>"
                   "<script src=\"/status/status.js\" defer></script></head><body>\n",
                   kStatusRefreshSeconds);

    out += "<section id=\"glance\">";
    fmt::format_to(it, "<h1>qimo-api</h1>\n<dl><dt>Version</dt><dd id=\"version\">{}</dd>",
                   escapeHtml(data.version));
    fmt::format_to(it,
                   "<dt>Up since</dt><dd id=\"up-since\">{} (<span id=\"uptime\">{}</span>)</dd>",
                   formatUtcTime(data.startTime), formatUptime(data.uptime));
    // The reason is read only when the service is not ready, here and in the JSON form.
    if (data.ready) {
        out += "<dt>Readiness</dt><dd id=\"readiness\" class=\"good\">ready</dd>";
    } else {
        fmt::format_to(it,
                       "<dt>Readiness</dt><dd id=\"readiness\" class=\"bad\">not ready: {}</dd>",
                       escapeHtml(data.notReadyReason));
    }
    fmt::format_to(it,
                   "<dt>Requests in flight</dt><dd id=\"in-flight\">{}</dd>"
                   "<dt>Requests answered</dt><dd id=\"answered\">{}</dd>",
                   data.requestsInFlight, totalRequests(data.requests));
    // The note about the pause is this code's own markup, so it goes in without escaping;
    // everything else on the line is a number.
    if (data.front) {
        fmt::format_to(it, "<dt>Connections</dt><dd id=\"connections\">{} of {}{}</dd>",
                       data.front->connections, data.front->maxConnections,
                       data.front->acceptPaused
                           ? " &mdash; <strong class=\"bad\">paused at the cap</strong>: new "
                             "clients wait"
                           : "");
    }
    if (data.history) {
        out += "<dt>5xx share, last 5 min</dt>";
        // An interval without answers is told apart from one without errors, which shows 0.0 % as
        // "good". The class comes from the share before rounding, so 0.0096 reads 1.0 % and is
        // still "good".
        if (data.serverErrorShare) {
            fmt::format_to(it, "<dd id=\"error-share\" class=\"{}\">{:.1f} %</dd>",
                           serverErrorShareClass(*data.serverErrorShare),
                           *data.serverErrorShare * 100);
        } else {
            out += "<dd id=\"error-share\">no answers</dd>";
        }
    }
    out += "</dl></section>\n";

    // Only the address of the data is written, not the rows, so the page does not grow with the
    // history.
    if (data.history) {
        out +=
            "<section id=\"charts-section\"><h2>The last hour</h2>"
            "<div id=\"charts\" data-src=\"/status/history.json\"></div>"
            "<noscript><p>The charts need JavaScript; the tables below do not.</p></noscript>"
            "</section>\n";
    }

    out +=
        "<section id=\"requests-section\"><h2>Requests by endpoint and code</h2>\n"
        "<div class=\"scroll\"><table id=\"requests\">"
        "<thead><tr><th>Endpoint</th><th>Code</th><th>Count</th></tr></thead><tbody>\n";
    // The colspan has to match the number of header cells above; the same holds for the
    // placeholder rows of the other tables.
    if (data.requests.empty()) out += "<tr><td colspan=\"3\">none yet</td></tr>\n";
    for (const StatusRequestCount& r : data.requests) {
        fmt::format_to(it, "<tr><td>{}</td><td class=\"n\">{}</td><td class=\"n\">{}</td></tr>\n",
                       escapeHtml(r.endpoint), r.code, r.count);
    }
    out += "</tbody></table></div></section>\n";

    // The same optional decides whether the JSON form has its "isbnCache" key.
    if (data.isbnCache) {
        const StatusData::IsbnCache& cache = *data.isbnCache;
        fmt::format_to(
            it,
            "<section id=\"isbn-section\"><h2>ISBN cache</h2>\n<dl id=\"isbn-cache\">"
            "<dt>Answers kept</dt><dd id=\"isbn-entries\">{}</dd>"
            "<dt>Hits</dt><dd id=\"isbn-hits\">{}</dd><dt>Misses</dt><dd id=\"isbn-misses\">{}</dd>"
            "<dt>Lookups shared</dt><dd id=\"isbn-coalesced\">{}</dd>"
            "<dt>Bytes held</dt><dd id=\"isbn-bytes\">{}</dd></dl></section>\n",
            cache.entries, cache.hits, cache.misses, cache.coalesced, cache.bytes);
    }

    // Given data.now, as verdictOf is in the rows below, so that the summary and the table judge
    // the records at the same moment.
    HealthCounts counts = countVerdicts(data.proxies, data.now);
    fmt::format_to(it,
                   "<section id=\"proxies-section\"><h2>Proxy health</h2>\n<p id=\"proxy-counts\">"
                   "{} records: <span class=\"healthy\">{} healthy</span>, "
                   "<span class=\"unhealthy\">{} unhealthy</span>, <span class=\"stale\">{} "
                   "stale</span> (healthy, but checked {} s ago or more).</p>\n",
                   data.proxies.size(), counts.healthy, counts.unhealthy, counts.stale,
                   kHealthyFreshness.count());
    out +=
        "<div class=\"scroll\"><table id=\"proxies\"><thead><tr><th>Host</th><th>Verdict</th>"
        "<th>Successes</th><th>Failures</th><th>Last check</th><th>Response time</th></tr>"
        "</thead><tbody>\n";
    if (data.proxies.empty()) out += "<tr><td colspan=\"6\">no proxy checked yet</td></tr>\n";
    // Hosts come from proxy lists, which may hold any bytes: both forms show them as valid UTF-8.
    for (const StatusProxyRecord* record : newestFirst(data.proxies)) {
        // The label serves both as the cell's text and as its CSS class, and goes in unescaped, so
        // labels have to remain plain words.
        std::string_view verdict = verdictLabel(verdictOf(record->health, data.now));
        fmt::format_to(it,
                       "<tr><td>{}</td><td class=\"{}\">{}</td><td class=\"n\">{}</td>"
                       "<td class=\"n\">{}</td><td class=\"n\">{} s ago</td>"
                       "<td class=\"n\">{:.1f} ms</td></tr>\n",
                       escapeHtml(sanitizeUtf8(record->host)), verdict, verdict,
                       record->health.SuccessCount, record->health.FailCount,
                       ageSeconds(record->health, data.now),
                       inMilliseconds(record->health.ResponseTime));
    }
    out += "</tbody></table></div></section>\n";

    out +=
        "<section id=\"failures-section\"><h2>Recent failures</h2>\n"
        "<div class=\"scroll\"><table id=\"failures\"><thead><tr><th>Time</th><th>Endpoint</th>"
        "<th>Status</th><th>Request id</th><th>Error</th></tr></thead><tbody>\n";
    if (data.failures.empty()) out += "<tr><td colspan=\"5\">no failure yet</td></tr>\n";
    // Rows keep the order of data.failures; nothing is sorted here. A status of 0 stands for a
    // cancelled request and is shown as that word, since there is no code to print.
    for (const StatusFailure& f : data.failures) {
        fmt::format_to(it,
                       "<tr><td>{}</td><td>{}</td><td class=\"n bad\">{}</td>"
                       "<td class=\"id\">{}</td><td class=\"error\">{}</td></tr>\n",
                       formatUtcTime(f.time), escapeHtml(f.endpoint),
                       f.status == 0 ? std::string("cancelled") : std::to_string(f.status),
                       escapeHtml(sanitizeUtf8(f.requestId)), escapeHtml(sanitizeUtf8(f.error)));
    }
    out +=
        "</tbody></table></div>\n<h2>Last failure of each upstream peer</h2>\n"
        "<div class=\"scroll\"><table id=\"peer-failures\"><thead><tr><th>Peer</th>"
        "<th>Time</th><th>Error</th></tr></thead><tbody>\n";
    if (data.peerFailures.empty()) out += "<tr><td colspan=\"3\">no failure yet</td></tr>\n";
    // A peer whose failure has no text still gets its row, with a placeholder in place of an empty
    // cell; the JSON form does not add one.
    for (const StatusPeerFailure& f : data.peerFailures) {
        fmt::format_to(
            it, "<tr><td>{}</td><td>{}</td><td class=\"error\">{}</td></tr>\n", escapeHtml(f.peer),
            formatUtcTime(f.time),
            f.text.empty() ? std::string("(no text recorded)") : escapeHtml(sanitizeUtf8(f.text)));
    }
    out += "</tbody></table></div></section>\n</body></html>\n";
    return out;
}

// Sections the data does not hold are left out as keys instead of being set to null, so a reader
// has to test for "connections", "isbnCache" and "notReadyReason" before using them.
std::string renderStatusJson(const StatusData& data) {
    // Started as an array, so that no requests gives an empty list and not null; the two failure
    // lists below do the same.
    Json requests = Json::array();
    for (const StatusRequestCount& r : data.requests) {
        requests.push_back({{"endpoint", r.endpoint}, {"code", r.code}, {"count", r.count}});
    }
    HealthCounts counts = countVerdicts(data.proxies, data.now);
    // "proxyCounts" has to be set here without a condition, because the proxy array is later
    // inserted in front of that key.
    Json document = {
        {"version", data.version},
        {"uptimeSeconds", data.uptime.count()},
        {"requestsInFlight", data.requestsInFlight},
        {"requests", std::move(requests)},
        {"proxyCounts",
         {{"healthy", counts.healthy}, {"unhealthy", counts.unhealthy}, {"stale", counts.stale}}},
    };
    if (data.front) {
        document["connections"] = {{"open", data.front->connections},
                                   {"max", data.front->maxConnections},
                                   {"acceptPaused", data.front->acceptPaused}};
    }
    document["startTime"] = formatUtcTime(data.startTime);
    document["ready"] = data.ready;
    if (!data.ready) document["notReadyReason"] = data.notReadyReason;
    // Three cases: no key when there is no history, null when nothing was answered in the window,
    // otherwise the share as a fraction, which the page multiplies by 100.
    if (data.history) {
        document["serverErrorShare5m"] =
            data.serverErrorShare ? Json(*data.serverErrorShare) : Json(nullptr);
    }
    Json failures = Json::array();
    for (const StatusFailure& f : data.failures) {
        // The status stays 0 for a cancelled request, and the flag beside it spares the reader
        // from knowing that convention.
        failures.push_back({{"time", formatUtcTime(f.time)},
                            {"endpoint", f.endpoint},
                            {"status", f.status},
                            {"cancelled", f.status == 0},
                            {"requestId", sanitizeUtf8(f.requestId)},
                            {"error", sanitizeUtf8(f.error)}});
    }
    document["recentFailures"] = std::move(failures);
    Json peers = Json::array();
    for (const StatusPeerFailure& f : data.peerFailures) {
        peers.push_back(
            {{"peer", f.peer}, {"time", formatUtcTime(f.time)}, {"error", sanitizeUtf8(f.text)}});
    }
    document["peerFailures"] = std::move(peers);
    if (data.isbnCache) {
        document["isbnCache"] = {{"entries", data.isbnCache->entries},
                                 {"hits", data.isbnCache->hits},
                                 {"misses", data.isbnCache->misses},
                                 {"coalesced", data.isbnCache->coalesced},
                                 {"bytes", data.isbnCache->bytes}};
    }
    // The text of everything but the proxies. The splice relies on its keys being in ascending
    // order, with "peerFailures" the last one before "proxyCounts".
    const std::string rest = writeJson(document);
    // The proxies go in where their key sorts: just before "proxyCounts", which every document
    // has (inside a string a quote is escaped, so this finds the key). One buffer, sized once.
    const std::size_t proxyCounts = rest.find("\"proxyCounts\":");
    // With NDEBUG defined this check is compiled out; what then holds is that the document above
    // sets the key in every case.
    assert(proxyCounts != std::string::npos);
    // An estimate that serves only to reserve space: longer records make the string grow, at the
    // cost of a copy. The 16 added below covers the 14 characters written around the proxies: the
    // key with its colon, two brackets, a comma and the newline.
    constexpr std::size_t kBytesPerProxy = 160;
    std::string text;
    text.reserve(rest.size() + 16 + data.proxies.size() * kBytesPerProxy);
    // The copied part stops before the opening quote of "proxyCounts", after the comma that ends
    // "peerFailures". The new key therefore needs no comma in front, only the one written after
    // the array.
    text.append(rest, 0, proxyCounts);
    text += "\"proxies\":";
    appendProxiesJson(text, data);
    text += ',';
    text.append(rest, proxyCounts);
    text += '\n';
    return text;
}

}  // namespace qimo
