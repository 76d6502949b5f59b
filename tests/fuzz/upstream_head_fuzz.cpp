// An upstream answer's head as the hop's header callback sees it (status lines, header lines,
// Set-Cookie, Location, under the hop's byte limit), and a Location as the redirect loop reads
// it. The input is the head's lines; its first line is also taken as a redirect target.

#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "harness.hpp"
#include "client/curl_multi_driver.hpp"
#include "client/easy_handle.hpp"
#include "client/target_url.hpp"

namespace qimo::fuzz {

namespace {

bool hasControlOrSpace(std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return true;
    }
    return false;
}

CurlMultiDriver& driver() {
    static boost::asio::io_context* io = new boost::asio::io_context(1);
    return CurlMultiDriver::of(io->get_executor());
}

}  // namespace

void fuzzOne(std::string_view input) {
    // A small limit, so that inputs reach it.
    constexpr std::uint64_t kLimit = 512;
    CallerCookies cookies = CallerCookies::parse("PHPSESSID=abc; other=1");
    const std::size_t cookiesBefore = cookies.pairs.size();
    Hop hop(driver(), cookies, kLimit);
    std::string_view rest = input;
    std::uint64_t fed = 0;
    bool stopped = false;
    while (!rest.empty() && !stopped) {
        const std::size_t end = rest.find('\n');
        std::string line(rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1));
        rest.remove_prefix(line.size());
        const std::size_t taken = onHopHeader(line.data(), 1, line.size(), &hop);
        fed += line.size();
        if (taken != line.size()) {
            fuzzCheck(taken == 0, "a short count that is not zero");
            fuzzCheck(hop.overflow == Hop::Overflow::Headers, "stopped without a header overflow");
            fuzzCheck(fed > kLimit, "stopped below the limit");
            stopped = true;
        }
    }
    if (!stopped)
        fuzzCheck(fed <= kLimit && hop.overflow == Hop::Overflow::None,
                  "the limit passed unnoticed");
    fuzzCheck(hop.statusCode >= 0 && hop.statusCode <= 999,
              "a status code of more than three digits");
    fuzzCheck(hop.status.find('\n') == std::string::npos, "a status text with a line break");
    fuzzCheck(cookies.pairs.size() <= cookiesBefore, "a Set-Cookie added a caller cookie");

    // The first line as a redirect's Location: what parses is a plain absolute http(s) URL.
    const std::string_view location = input.substr(0, input.find('\n'));
    const Result<TargetUrl> target = parseTargetUrl(location, false);
    if (!target) {
        fuzzCheck(!target.error().text().empty(), "a refusal without a message");
        return;
    }
    fuzzCheck(target->scheme == "http" || target->scheme == "https", "a scheme other than http(s)");
    fuzzCheck(target->url.starts_with(target->scheme + "://"),
              "a URL that does not start with its scheme");
    fuzzCheck(!target->host.empty(), "a URL without a host");
    fuzzCheck(target->port > 0 && target->port <= 65535, "a port out of range");
    fuzzCheck(!hasControlOrSpace(target->url), "a control character or space in the URL");
    fuzzCheck(
        target->shown.find('@') == std::string::npos || target->url.find('@') != std::string::npos,
        "the shown form adds an @");
}

}  // namespace qimo::fuzz
