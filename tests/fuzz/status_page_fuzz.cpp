// The admin pages (/status, /status.json, /metrics) over a proxy health registry whose host keys
// come from proxy lists, so any bytes, and a version text of any bytes. The input is a sequence of
// choices (see Choices): the version, the uptime, then registry updates and request events.
// What must hold: no tag, attribute or character reference from the data gets into the HTML (its
// tags are those of the same page with tame texts, and no text holds a raw < > " ' or an & that
// starts no entity), and the escaped texts read back as the data; the JSON parses and says the
// same; every line of the metrics text is a well-formed comment or sample.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "admin/status_page.hpp"
#include "api/api_metrics.hpp"
#include "base/json.hpp"
#include "base/metrics.hpp"
#include "base/process_metrics.hpp"
#include "harness.hpp"
#include "proxy/health_registry.hpp"
#include "proxy/health_verdict.hpp"
#include "proxy/proxy_metrics.hpp"
#include "upstream/exchange_metrics.hpp"

namespace qimo::fuzz {

namespace {

using namespace std::chrono_literals;

// The input read as choices: bytes for numbers and flags, a length byte before each text. Past the
// end every number is 0 and every text empty, so any input is a whole scenario.
class Choices {
  public:
    explicit Choices(std::string_view input) : rest_(input) {}
    bool empty() const { return rest_.empty(); }
    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        auto b = static_cast<std::uint8_t>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    std::uint64_t number(unsigned bytes) {
        std::uint64_t n = 0;
        for (unsigned i = 0; i < bytes; ++i) n |= std::uint64_t{byte()} << (8 * i);
        return n;
    }
    std::int64_t signedNumber(unsigned bytes) {
        const std::uint64_t n = number(bytes);
        const unsigned shift = 64 - 8 * bytes;
        return static_cast<std::int64_t>(n << shift) >> shift;  // sign-extended
    }
    std::string text() {
        // The length byte is taken first: the size left is what follows it.
        const std::uint8_t announced = byte();
        const std::size_t length = std::min<std::size_t>(announced, rest_.size());
        std::string t(rest_.substr(0, length));
        rest_.remove_prefix(length);
        return t;
    }

  private:
    std::string_view rest_;
};

const HealthClock::time_point kNow = HealthClock::time_point(1'000'000'000s);

// ---- HTML

struct HtmlParts {
    std::vector<std::string> tags;   // "<...>", in order
    std::vector<std::string> texts;  // what lies between tags, outside <style>
};

HtmlParts splitHtml(std::string_view html) {
    HtmlParts parts;
    bool inStyle = false;
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t open = html.find('<', i);
        const std::string_view text =
            html.substr(i, open == std::string_view::npos ? open : open - i);
        if (!inStyle && !text.empty()) parts.texts.emplace_back(text);
        if (open == std::string_view::npos) break;
        const std::size_t close = html.find('>', open);
        fuzzCheck(close != std::string_view::npos, "a '<' in the page that closes no tag");
        const std::string_view tag = html.substr(open, close - open + 1);
        fuzzCheck(tag.find('<', 1) == std::string_view::npos, "a '<' inside a tag");
        parts.tags.emplace_back(tag);
        if (tag == "<style>") inStyle = true;
        if (tag == "</style>") inStyle = false;
        i = close + 1;
    }
    return parts;
}

constexpr std::string_view kEntities[][2] = {
    {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}};

// Text between tags: no raw markup character, and each "&" starts one of the entities we write.
void checkHtmlText(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        fuzzCheck(c != '>' && c != '"' && c != '\'', "a raw > \" or ' in the page's text");
        if (c != '&') continue;
        const std::string_view rest = text.substr(i);
        fuzzCheck(std::any_of(std::begin(kEntities), std::end(kEntities),
                              [&](const auto& e) { return rest.starts_with(e[0]); }),
                  "an & in the page's text that starts no entity we write");
    }
}

std::string unescapeHtml(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& e : kEntities) {
                if (text.substr(i).starts_with(e[0])) {
                    out += e[1];
                    i += e[0].size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// The text after each occurrence of `before` up to the next tag.
std::vector<std::string> textsAfter(std::string_view html, std::string_view before) {
    std::vector<std::string> texts;
    for (std::size_t at = html.find(before); at != std::string_view::npos;
         at = html.find(before, at + 1)) {
        const std::size_t start = at + before.size();
        texts.push_back(unescapeHtml(html.substr(start, html.find('<', start) - start)));
    }
    return texts;
}

void checkHtml(const StatusData& data, const std::vector<std::string>& shownHosts) {
    const std::string html = renderStatusHtml(data);
    const HtmlParts parts = splitHtml(html);
    for (const std::string& text : parts.texts) checkHtmlText(text);

    // The same page with tame texts has the same tags (in another row order, perhaps).
    StatusData tame = data;
    tame.version = "v";
    for (StatusProxyRecord& record : tame.proxies) record.host = "h";
    std::vector<std::string> tags = parts.tags;
    std::vector<std::string> tameTags = splitHtml(renderStatusHtml(tame)).tags;
    std::sort(tags.begin(), tags.end());
    std::sort(tameTags.begin(), tameTags.end());
    fuzzCheck(tags == tameTags, "the data changed the page's tags");

    const std::vector<std::string> version = textsAfter(html, "<dd id=\"version\">");
    fuzzCheck(version.size() == 1 && version[0] == data.version,
              "the version reads back otherwise");
    const std::size_t table = html.find("<table id=\"proxies\">");
    fuzzCheck(table != std::string::npos, "no proxies table");
    std::vector<std::string> hosts =
        data.proxies.empty()
            ? std::vector<std::string>{}
            : textsAfter(std::string_view(html).substr(table, html.find("</table>", table) - table),
                         "<tr><td>");
    std::sort(hosts.begin(), hosts.end());
    fuzzCheck(hosts == shownHosts, "the hosts in the page read back otherwise");
}

// ---- JSON

void checkJson(const StatusData& data, const std::vector<std::string>& shownHosts) {
    const std::string text = renderStatusJson(data);
    fuzzCheck(text.ends_with("}\n"), "the JSON is not one object and a newline");
    // Safe to put inside a <script> as it is.
    fuzzCheck(text.find('<') == std::string::npos, "a raw < in the JSON");
    const Json document = Json::parse(text, nullptr, false);
    fuzzCheck(!document.is_discarded() && document.is_object(), "the JSON does not parse");
    // at() throws on a missing member: the harness stops there as on any broken property.
    fuzzCheck(document.at("version") == sanitizeUtf8(data.version),
              "the JSON's version reads back otherwise");
    // Every number is written as a double, so the figures read back as their doubles.
    fuzzCheck(
        document.at("uptimeSeconds").get<double>() == static_cast<double>(data.uptime.count()),
        "the JSON's uptime");
    fuzzCheck(
        document.at("requestsInFlight").get<double>() == static_cast<double>(data.requestsInFlight),
        "the JSON's requests in flight");
    fuzzCheck(document.at("requests").size() == data.requests.size(), "the JSON's request counts");
    const Json& proxies = document.at("proxies");
    fuzzCheck(proxies.is_array() && proxies.size() == data.proxies.size(), "the JSON's records");
    std::vector<std::string> hosts;
    for (const Json& record : proxies) hosts.push_back(record.at("host").get<std::string>());
    std::sort(hosts.begin(), hosts.end());
    fuzzCheck(hosts == shownHosts, "the hosts in the JSON read back otherwise");
    const Json& counts = document.at("proxyCounts");
    fuzzCheck(counts.at("healthy").get<double>() + counts.at("unhealthy").get<double>() +
                      counts.at("stale").get<double>() ==
                  static_cast<double>(data.proxies.size()),
              "the JSON's verdict counts do not add up to its records");
}

// ---- Metrics (text exposition format 0.0.4)

bool isMetricName(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
        if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

bool isLabelName(std::string_view name) {
    return isMetricName(name) && name.find(':') == std::string_view::npos;
}

bool isSampleValue(std::string_view text) {
    if (text == "Nan" || text == "NaN" || text == "+Inf" || text == "-Inf") return true;
    if (text.empty()) return false;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
}

// One sample line: name{label="value",...} value [timestamp]. Gives the label values unescaped.
std::vector<std::pair<std::string, std::string>> checkSample(std::string_view line) {
    std::vector<std::pair<std::string, std::string>> labels;
    std::size_t i = 0;
    while (i < line.size() && line[i] != '{' && line[i] != ' ') ++i;
    fuzzCheck(isMetricName(line.substr(0, i)), "a sample with a bad metric name");
    if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
            const std::size_t eq = line.find('=', i);
            fuzzCheck(eq != std::string_view::npos && isLabelName(line.substr(i, eq - i)),
                      "a bad label name");
            fuzzCheck(eq + 1 < line.size() && line[eq + 1] == '"', "a label value without quotes");
            std::string value;
            std::size_t j = eq + 2;
            for (; j < line.size() && line[j] != '"'; ++j) {
                if (line[j] != '\\') {
                    value += line[j];
                    continue;
                }
                fuzzCheck(j + 1 < line.size(), "a label value ends in a backslash");
                const char e = line[++j];
                fuzzCheck(e == '\\' || e == '"' || e == 'n', "an unknown escape in a label value");
                value += e == 'n' ? '\n' : e;
            }
            fuzzCheck(j < line.size(), "an unterminated label value");
            labels.emplace_back(std::string(line.substr(i, eq - i)), std::move(value));
            i = j + 1;
            if (i < line.size() && line[i] == ',') ++i;
        }
        fuzzCheck(i < line.size(), "unterminated labels");
        ++i;
    }
    fuzzCheck(i < line.size() && line[i] == ' ', "no space before the sample value");
    const std::string_view rest = line.substr(i + 1);
    const std::size_t space = rest.find(' ');
    fuzzCheck(isSampleValue(rest.substr(0, space)), "a bad sample value");
    if (space != std::string_view::npos) {
        const std::string_view stamp = rest.substr(space + 1);
        fuzzCheck(!stamp.empty() &&
                      std::all_of(stamp.begin(), stamp.end(),
                                  [](char c) { return (c >= '0' && c <= '9') || c == '-'; }),
                  "a bad timestamp");
    }
    return labels;
}

void checkMetrics(const std::string& text, const std::string& version) {
    fuzzCheck(!text.empty() && text.back() == '\n', "the metrics text does not end a line");
    bool versionShown = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        const std::size_t newline = rest.find('\n');
        const std::string_view line = rest.substr(0, newline);
        rest.remove_prefix(newline + 1);
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
            const std::string_view body = line.substr(7);
            const std::size_t space = body.find(' ');
            fuzzCheck(space != std::string_view::npos && isMetricName(body.substr(0, space)),
                      "a comment with a bad metric name");
            if (line.starts_with("# TYPE ")) {
                const std::string_view type = body.substr(space + 1);
                fuzzCheck(type == "counter" || type == "gauge" || type == "histogram" ||
                              type == "summary" || type == "untyped",
                          "an unknown metric type");
            }
            continue;
        }
        fuzzCheck(!line.empty() && line.front() != '#',
                  "an empty line or unknown comment in the metrics");
        for (const auto& [name, value] : checkSample(line)) {
            if (line.starts_with("qimo_build_info{") && name == "version") {
                fuzzCheck(value == version, "the version label reads back otherwise");
                versionShown = true;
            }
        }
    }
    fuzzCheck(versionShown, "no qimo_build_info sample with the version");
}

}  // namespace

void fuzzOne(std::string_view input) {
    Choices choices(input);
    const std::string version = choices.text();
    // The families the status page's figures come from, declared as the service declares them.
    MetricsRegistry metricsRegistry;
    ApiMetrics metrics(metricsRegistry);
    ExchangeMetrics exchanges(metricsRegistry);
    ProxyHealthRegistry registry;
    ProxyMetrics proxies(metricsRegistry, exchanges, registry);
    const ProcessMetrics process(metricsRegistry, version,
                                 std::chrono::system_clock::time_point(1'700'000'000s));
    StatusData data;
    data.version = version;
    data.uptime = std::chrono::seconds(choices.signedNumber(8));
    data.now = kNow;

    // At most this many events, so that one input stays cheap.
    for (int event = 0; event < 200 && !choices.empty(); ++event) {
        switch (choices.byte() % 5) {
            case 0: {
                // A probe of a listed proxy; the registry keeps it under getProxyHost's key. The
                // age may be negative: a record written after the page took its time.
                const std::string proxy = choices.text();
                const bool ok = choices.byte() & 1;
                const auto responseTime = std::chrono::nanoseconds(choices.signedNumber(8));
                const auto age = std::chrono::seconds(choices.signedNumber(4));
                registry.updateProxyHealth(proxy, ok, responseTime, kNow - age);
                break;
            }
            case 1:
                metrics.requestStarted();
                break;
            case 2: {
                const auto endpoint = static_cast<Endpoint>(choices.byte() % 3);
                const auto code = static_cast<int>(choices.signedNumber(4));
                metrics.requestFinished(endpoint, code,
                                        std::chrono::nanoseconds(choices.signedNumber(8)));
                break;
            }
            case 3:
                exchanges.exchangeFinished(static_cast<Peer>(choices.byte() % 4),
                                           choices.byte() & 1);
                break;
            case 4:
                proxies.probeFinished(static_cast<ProbeKind>(choices.byte() % 2),
                                      choices.byte() & 1);
                break;
        }
    }
    for (const RequestCount& count : metrics.requestCounts()) {
        data.requests.push_back(
            {std::string(endpointLabel(count.endpoint)), count.code, count.count});
    }
    data.requestsInFlight = metrics.requestsInFlight();
    data.proxies = registry.snapshot();

    // Hosts are shown as valid UTF-8 in both forms.
    std::vector<std::string> shownHosts;
    for (const StatusProxyRecord& record : data.proxies)
        shownHosts.push_back(sanitizeUtf8(record.host));
    std::sort(shownHosts.begin(), shownHosts.end());

    checkHtml(data, shownHosts);
    checkJson(data, shownHosts);
    checkMetrics(metricsRegistry.exposition(), version);
}

}  // namespace qimo::fuzz
