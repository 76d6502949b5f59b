/*
 * Turns a book record into JSON text by walking a constant table that pairs a key with a pointer
 * to the member holding its value. The pointer's type, string or 64-bit integer, decides how the
 * value is written, so changing the output means changing the table, not the loop.
 */
#include "upstream/book_info.hpp"

#include <variant>

#include "base/json.hpp"

namespace qimo {
namespace {

using Member = std::variant<std::string BookInfo::*, std::int64_t BookInfo::*>;

struct Field {
    const char* key;
    Member member;
};

// The record's members in declared order; the JSON form keeps this order, not key order.
constexpr Field kFields[] = {
    {"book_name", &BookInfo::BookName},
    {"author", &BookInfo::Author},
    {"publisher", &BookInfo::Publisher},
    {"isbn", &BookInfo::ISBN},
    {"publication_time", &BookInfo::PublicationTime},
    {"edition", &BookInfo::Edition},
    {"print_time", &BookInfo::PrintTime},
    {"fix_price", &BookInfo::FixPrice},
    {"binding_layout", &BookInfo::BindingLayout},
    {"format", &BookInfo::Format},
    {"paper", &BookInfo::Paper},
    {"pages", &BookInfo::Pages},
    {"wordage", &BookInfo::Wordage},
    {"languages", &BookInfo::Languages},
    {"era", &BookInfo::Era},
    {"engraving_method", &BookInfo::EngravingMethod},
    {"dimensions", &BookInfo::Dimensions},
    {"volume_number", &BookInfo::VolumeNumber},
    {"book_pic", &BookInfo::BookPic},
    {"book_pic_s", &BookInfo::BookPicS},
    {"selling_price", &BookInfo::SellingPrice},
    {"condition", &BookInfo::Condition},
    {"express_delivery_fee", &BookInfo::ExpressDeliveryFee},
    {"editor", &BookInfo::Editor},
    {"category", &BookInfo::Category},
    {"buy_count", &BookInfo::BuyCount},
    {"sell_count", &BookInfo::SellCount},
    {"content", &BookInfo::Content},
    {"mid", &BookInfo::Mid},
    {"item_id", &BookInfo::ItemId},
    {"shop_id", &BookInfo::ShopId},
    {"detail_url", &BookInfo::DetailUrl},
};

// Counts table rows only: a new BookInfo member compiles without a row and would be missing from
// the output, so the member, its row and this number change together.
static_assert(std::size(kFields) == 32);

}  // namespace

void appendBookInfoJson(std::string& out, const BookInfo& book) {
    out += '{';
    bool first = true;
    for (const Field& field : kFields) {
        // The comma goes before a field, not after it, so none trails the last one.
        if (!first) out += ',';
        first = false;
        appendJsonString(out, field.key);
        out += ':';
        if (const auto* text = std::get_if<std::string BookInfo::*>(&field.member)) {
            // get_if yields a pointer to the stored member pointer: one star reads that, then .*
            // applies it to book.
            appendJsonString(out, book.**text);
        } else {
            out += std::to_string(book.*std::get<std::int64_t BookInfo::*>(field.member));
        }
    }
    out += '}';
}

}  // namespace qimo
