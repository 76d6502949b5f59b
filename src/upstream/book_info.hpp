#pragma once

#include <cstdint>
#include <string>

namespace qimo {

// The book record returned for an ISBN. Members keep this order in JSON; all are always written.
struct BookInfo {
    std::string BookName;
    std::string Author;
    std::string Publisher;
    std::string ISBN;
    std::int64_t PublicationTime = 0;
    std::string Edition;
    std::string PrintTime;
    std::string FixPrice;
    std::string BindingLayout;
    std::string Format;
    std::string Paper;
    std::string Pages;
    std::string Wordage;
    std::string Languages;
    std::string Era;
    std::string EngravingMethod;
    std::string Dimensions;
    std::string VolumeNumber;
    std::string BookPic;
    std::string BookPicS;
    std::string SellingPrice;
    std::string Condition;
    std::string ExpressDeliveryFee;
    std::string Editor;
    std::string Category;
    std::string BuyCount;
    std::string SellCount;
    std::string Content;
    std::int64_t Mid = 0;
    std::int64_t ItemId = 0;
    std::int64_t ShopId = 0;
    std::string DetailUrl;
};

// Appends the record as a JSON object with snake_case keys in declared order.
void appendBookInfoJson(std::string& out, const BookInfo& book);

}  // namespace qimo
