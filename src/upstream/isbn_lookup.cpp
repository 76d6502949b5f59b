#include "upstream/isbn_lookup.hpp"

#include <fmt/format.h>

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <random>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/log.hpp"
#include "base/query.hpp"
#include "base/text_form.hpp"
#include "client/exchange.hpp"
#include "upstream/marketplace.hpp"
#include "upstream/publication_date.hpp"
#include "upstream/search_answer.hpp"

namespace qimo {
namespace {

constexpr std::chrono::milliseconds kSearchTimeout{30'000};
constexpr std::int64_t kPageSize = 10;

constexpr std::string_view kErrTypeFailure = "102";

using Outcome = IsbnLookupOutcome;

std::unexpected<IsbnLookupError> failed(Outcome outcome, Error error) {
    return std::unexpected(IsbnLookupError{std::move(error), outcome});
}

std::unexpected<IsbnLookupError> failed(Outcome outcome, std::string message) {
    return failed(outcome, Error{std::move(message), nullptr});
}

std::string libraryUrl(const MarketplaceSettings& settings, const std::string& isbn) {
    // The isbn goes in as one encoded query value so that "&" or "#" in it cannot change the
    // query; ordinary ISBNs come out unchanged.
    return fmt::format("https://{}/pc-gw/search-web/client/pc/bookLib/keyword/list?keyword={}",
                       settings.searchHost, formEncode(isbn));
}

std::string productUrl(const MarketplaceSettings& settings, const std::string& isbn) {
    return fmt::format(
        "{}?dataType=0&keyword={}&page=1&size={}&sortType=7&actionPath=quality,sortType"
        "&quality=85~&quaSelect=2&userArea=13003000000",
        fmt::format("https://{}/pc-gw/search-web/client/pc/product/keyword/list",
                    settings.searchHost),
        formEncode(isbn), kPageSize);
}

// Both searches send the same browser-like request; only the URL and the cookie differ.
ExchangeRequest searchRequest(const MarketplaceSettings& settings, std::string url,
                              std::string cookie, const std::string& proxy) {
    return marketplaceRequest({
        .url = std::move(url),
        .cookie = std::move(cookie),
        .referer = fmt::format("https://{}/", settings.itemSiteHost),
        .origin = {},
        .proxy = proxy,
        .timeout = kSearchTimeout,
        .maxResponseBytes = settings.maxResponseBytes,
        .maxHeaderBytes = settings.maxHeaderBytes,
    });
}

// The library search's transport failure: proxy trouble gets a short message (the details go to
// the log), anything else carries the errors.
std::unexpected<IsbnLookupError> libraryTransportFailure(const ExchangeResult& library,
                                                         const RequestTag& tag) {
    std::vector<std::string> texts;
    for (const Error& error : library.errors) texts.push_back(error.text());
    logf(LogLevel::error, tag, "请求错误详情: {}", formatTextList(texts));
    if (library.failure && isProxyFailure(*library.failure)) {
        return failed(Outcome::proxyFailure, "代理连接失败");
    }
    return failed(Outcome::exchangeFailed, "查询请求失败: " + formatErrorList(library.errors));
}

template <typename Answer>
std::unexpected<IsbnLookupError> errTypeFailure(const Answer& answer) {
    return failed(Outcome::marketplaceError,
                  "错误信息: " + answer.message + "，状态码: " + answer.errType);
}

// Bibliographic data from the first library hit; bookShowInfo holds, by position, author,
// publisher, publication date, binding and fixed price.
void fillFromLibraryHit(const LibraryHit& hit, BookInfo& book, const RequestTag& tag) {
    book.BookName = hit.bookName;
    book.BookPic = hit.bigImgUrl;
    book.ISBN = hit.isbn;
    const auto& info = hit.bookShowInfo;
    if (!info.empty()) book.Author = info[0];
    if (info.size() > 1) book.Publisher = info[1];
    if (info.size() > 2) book.PublicationTime = validateDateFormat(info[2]);
    if (info.size() > 3) book.BindingLayout = info[3];
    if (info.size() >= 5) {
        book.FixPrice = info[4];
    } else {
        logf(LogLevel::warn, tag, "BookShowInfo 长度不足 (仅 {} 项): {}", info.size(),
             formatTextList(info));
    }
}

// The small cover and ISBN from the chosen listing; the bibliographic data too when the library
// search gave no name (tplRecords: author, publisher, publication date, binding).
void fillFromListing(const Listing& item, BookInfo& book) {
    book.BookPicS = item.imgUrl;
    book.ISBN = item.isbn;
    if (!book.BookName.empty()) return;
    book.BookName = item.title;
    const auto& records = item.tplRecords;
    if (!records.empty()) book.Author = records[0].value;
    if (records.size() > 1) book.Publisher = records[1].value;
    if (records.size() > 2) book.PublicationTime = validateDateFormat(records[2].value);
    if (records.size() > 3) book.BindingLayout = records[3].value;
}

// Draws among the first listings up to the last one the answer says exists, stepping the upper
// end down on each miss, for at most three attempts. Returns whether a listing was taken.
bool pickListing(const ProductAnswer& answer, const ListingDraw& draw, BookInfo& book,
                 const RequestTag& tag) {
    if (answer.total <= 0 || answer.list.empty()) return false;
    const std::int64_t startIndex = answer.total <= kPageSize ? answer.total - 1 : kPageSize - 1;
    const auto listSize = static_cast<std::int64_t>(answer.list.size());
    for (std::int64_t attempt = 0; attempt < 3; ++attempt) {
        const std::int64_t currentIndex = startIndex - attempt;
        if (currentIndex < 0 || currentIndex >= listSize) {
            logf(LogLevel::debug, tag, "索引 {} 超出范围，跳过", currentIndex);
            continue;
        }
        // A draw outside its range would be a fault of the generator; keep the index valid.
        const std::int64_t randomNum =
            std::clamp<std::int64_t>(draw(currentIndex), 0, currentIndex);
        const Listing& item = answer.list[static_cast<std::size_t>(randomNum)];
        if (item.imgBigUrl.empty()) {
            logf(LogLevel::debug, tag, "索引 {} 的图片URL为空，跳过", randomNum);
            continue;
        }
        fillFromListing(item, book);
        return true;
    }
    return false;
}

// Stage 1: the book library gives the bibliographic data and the large cover. Its failure is the
// lookup's, whatever the listing search found.
boost::asio::awaitable<IsbnLookupResult> searchLibrary(ExchangeRequest request,
                                                       IsbnLookupContext context) {
    ExchangeResult library = co_await runExchange(std::move(request));
    if (context.metrics) context.metrics->exchangeFinished(Peer::search, library.errors);
    if (!library.errors.empty()) co_return libraryTransportFailure(library, context.tag);
    if (library.statusCode != 200)
        co_return failed(Outcome::httpStatus, "HTTP错误: " + library.status);
    auto libraryAnswer = decodeLibraryAnswer(library.body);
    if (!libraryAnswer) {
        co_return failed(Outcome::undecodable, wrap("解析JSON失败: ", libraryAnswer.error()));
    }
    if (libraryAnswer->errType == kErrTypeFailure) co_return errTypeFailure(*libraryAnswer);
    BookInfo book;
    if (libraryAnswer->total > 0 && !libraryAnswer->list.empty()) {
        fillFromLibraryHit(libraryAnswer->list.front(), book, context.tag);
    }
    co_return book;
}

// Stage 2: a listing with pictures gives the small cover and the ISBN. Runs once the library
// search has succeeded; the listing exchange is counted here, so that a lookup counts the same
// exchanges whether the searches ran at once or in turn.
IsbnLookupResult takeListing(const ExchangeResult& product, BookInfo book,
                             const IsbnLookupContext& context) {
    if (context.metrics) context.metrics->exchangeFinished(Peer::search, product.errors);
    if (!product.errors.empty()) {
        return failed(Outcome::exchangeFailed, "请求失败: " + formatErrorList(product.errors));
    }
    if (product.statusCode != 200)
        return failed(Outcome::httpStatus, "HTTP错误: " + product.status);
    auto productAnswer = decodeProductAnswer(product.body);
    if (!productAnswer) {
        return failed(Outcome::undecodable, wrap("解析JSON失败: ", productAnswer.error()));
    }
    if (productAnswer->errType == kErrTypeFailure) return errTypeFailure(*productAnswer);
    if (pickListing(*productAnswer, context.draw, book, context.tag)) return book;
    return failed(Outcome::nothingFound, "查询失败，没有数据！");
}

// The group's cancellation condition: a failed library search (or one cut short) ends the
// lookup, so the listing search still under way is stopped and its connection closed. A failed
// listing search stops nothing: the library's answer decides which failure is reported.
struct StopListingsOnLibraryFailure {
    boost::asio::cancellation_type_t operator()(const std::exception_ptr& thrown,
                                                const IsbnLookupResult& library) const {
        return thrown || !library ? boost::asio::cancellation_type::terminal
                                  : boost::asio::cancellation_type::none;
    }
    boost::asio::cancellation_type_t operator()(const std::exception_ptr& /*thrown*/,
                                                const ExchangeResult& /*listings*/) const {
        return boost::asio::cancellation_type::none;
    }
};

}  // namespace

bool isProxyFailure(const ExchangeFailure& failure) {
    using Stage = ExchangeFailure::Stage;
    switch (failure.stage) {
        case Stage::lookup:
        case Stage::socket:
        case Stage::connect:
        case Stage::tls:
            if (failure.peer == ExchangeFailure::Peer::proxy) return true;
            break;
        case Stage::proxyAnswer:
            if (failure.status == 407) return true;
            break;
        default:
            break;
    }
    return failure.waitRanOut() || failure.error == boost::system::errc::connection_refused;
}

std::int64_t defaultListingDraw(std::int64_t maxInclusive) {
    if (maxInclusive <= 0) return 0;
    static std::mutex mutex;
    static std::mt19937_64 engine{std::random_device{}()};
    std::uniform_int_distribution<std::int64_t> pick(0, maxInclusive);
    std::lock_guard lock(mutex);
    return pick(engine);
}

boost::asio::awaitable<IsbnLookupResult> OutGetImageByIsbns(IsbnLookupQuery query,
                                                            IsbnLookupContext context) {
    const MarketplaceSettings& settings = context.settings;
    const std::string& token = query.token;
    const std::string& isbn = query.isbn;
    const std::string& proxy = query.proxy;
    stdoutLine("[DEBUG] 使用的ISBN:  " + isbn);

    ExchangeRequest libraryRequest =
        searchRequest(settings, libraryUrl(settings, isbn), "PHPSESSID=" + token, proxy);
    // The listing endpoint takes the bare session value as its cookie.
    ExchangeRequest productRequest =
        searchRequest(settings, productUrl(settings, isbn), token, proxy);

    if (settings.isbnSearches == IsbnSearches::sequential) {
        IsbnLookupResult library = co_await searchLibrary(std::move(libraryRequest), context);
        if (!library) co_return library;
        ExchangeResult product = co_await runExchange(std::move(productRequest));
        co_return takeListing(product, std::move(*library), context);
    }

    // Both searches at once, each on a connection of its own, on this coroutine's executor. The
    // group ends only when both have ended, so neither outlives the lookup; the lookup's own
    // cancellation reaches both.
    const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
    auto librarySearch = boost::asio::co_spawn(
        executor, searchLibrary(std::move(libraryRequest), context), boost::asio::deferred);
    auto listingSearch = boost::asio::co_spawn(executor, runExchange(std::move(productRequest)),
                                               boost::asio::deferred);
    // Named: GCC 12 mishandles temporaries with destructors inside a co_await expression.
    auto searches = boost::asio::experimental::make_parallel_group(std::move(librarySearch),
                                                                   std::move(listingSearch));
    auto ended =
        co_await searches.async_wait(StopListingsOnLibraryFailure{}, boost::asio::use_awaitable);
    // (order, library's exception, library, listing's exception, listing)
    if (std::get<1>(ended)) std::rethrow_exception(std::get<1>(ended));
    IsbnLookupResult& library = std::get<2>(ended);
    if (!library) co_return std::move(library);
    if (std::get<3>(ended)) std::rethrow_exception(std::get<3>(ended));
    const ExchangeResult& product = std::get<4>(ended);
    co_return takeListing(product, std::move(*library), context);
}

}  // namespace qimo
