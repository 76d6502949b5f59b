// Resident memory of an ISBN cache with the default bounds (answers and bytes) filled with
// RECORDS distinct 13-digit ISBNs, each with an answer shaped like a real one (the service's 200
// answer for 9787020002207 from the simulator, with the ISBN and the title varied, and PAD_BYTES
// more in its "content"). Memory is read from /proc/self/statm before and after filling, so it
// counts what the allocator really holds, not what the strings add up to; beside it, the bytes
// the cache counts for what it holds, which its byte bound limits.
//
//   qimo-isbn-cache-memory [RECORDS] [ANSWER_FILE|-] [PAD_BYTES]
//
// 100,000 real answers (the defaults) show what the answers bound costs; a PAD_BYTES of a few kB
// fills the cache to its byte bound instead. ANSWER_FILE: another 200 answer to use as the
// template (it must hold "isbn" and "book_name"); "-" for the built-in one.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/isbn/cache.hpp"
#include "api/isbn/cache_settings.hpp"

namespace {

// The answer as the service wrote it against qimo-simulator (the cover host is the simulator's).
constexpr const char* kAnswer =
    R"({"data":{"book_name":"呐喊","author":"鲁迅","publisher":"人民文学出版社","isbn":"9787020002207",)"
    R"("publication_time":1556640000,"edition":"","print_time":"","fix_price":"20.00",)"
    R"("binding_layout":"平装","format":"","paper":"","pages":"","wordage":"","languages":"",)"
    R"("era":"","engraving_method":"","dimensions":"","volume_number":"",)"
    R"("book_pic":"https://127.0.0.1:42003/covers/9787020002207-l.svg",)"
    R"("book_pic_s":"https://127.0.0.1:42003/covers/9787020002207-s.svg","selling_price":"",)"
    R"("condition":"","express_delivery_fee":"","editor":"","category":"","buy_count":"",)"
    R"("sell_count":"","content":"","mid":0,"item_id":0,"shop_id":0,"detail_url":""},"success":true})"
    "\n";

long resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// "978" and nine digits of n, then the check digit: a valid ISBN-13 for every n below 10^9.
std::string isbn13(long n) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "978%09ld", n % 1000000000);
    int sum = 0;
    for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i % 2 == 0 ? 1 : 3);
    digits[12] = static_cast<char>('0' + (10 - sum % 10) % 10);
    digits[13] = '\0';
    return digits;
}

std::string field(const std::string& body, const std::string& key) {
    const std::string opening = "\"" + key + "\":\"";
    auto start = body.find(opening);
    if (start == std::string::npos) return {};
    start += opening.size();
    return body.substr(start, body.find('"', start) - start);
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long records = argc > 1 ? std::atol(argv[1]) : 100000;
    const long pad = argc > 3 ? std::atol(argv[3]) : 0;
    std::string answer = kAnswer;
    if (argc > 2 && std::string_view(argv[2]) != "-") {
        std::ifstream file(argv[2]);
        std::stringstream text;
        text << file.rdbuf();
        answer = text.str();
    }
    const std::string isbn = field(answer, "isbn");
    const std::string title = field(answer, "book_name");
    if (records <= 0 || pad < 0 || isbn.empty() || title.empty()) {
        std::fprintf(stderr,
                     "usage: %s [RECORDS] [ANSWER_FILE with \"isbn\" and \"book_name\"|-] "
                     "[PAD_BYTES]\n",
                     argv[0]);
        return 2;
    }
    replace_all(answer, "\"content\":\"\"",
                "\"content\":\"" + std::string(static_cast<std::size_t>(pad), 'c') + "\"");
    // Titles of different lengths, as real books have.
    const std::vector<std::string> titles = {
        title, "围城", "活着", "平凡的世界（全三册）", "百年孤独", "红楼梦（上下）"};

    const long before = resident_bytes();
    // The cache's bounds as the service has them when nothing is set.
    const auto defaults = qimo::settingsWhenUnset(qimo::loadIsbnCacheSettings);
    qimo::IsbnCache cache(defaults.entries, defaults.bytes);
    std::size_t payload = 0;
    for (long n = 0; n < records; ++n) {
        const std::string key = isbn13(n);
        std::string body = answer;
        replace_all(body, isbn, key);
        replace_all(body, "\"book_name\":\"" + title + "\"",
                    "\"book_name\":\"" + titles[static_cast<std::size_t>(n) % titles.size()] + " " +
                        std::to_string(n % 97 + 1) + "\"");
        payload += key.size() + body.size();
        qimo::HttpResponse response;
        response.status = 200;
        response.contentType = "application/json";
        response.body = std::move(body);
        cache.keep(key, response, std::chrono::seconds(600));
    }
    const long after = resident_bytes();
    const qimo::IsbnCache::Usage usage = cache.usage();
    const auto held = static_cast<double>(usage.entries);
    // What the records still held carry, the evicted ones' share taken out.
    const double heldPayload = static_cast<double>(payload) * held / static_cast<double>(records);
    const double added = static_cast<double>(after - before);
    std::printf("answers given: %ld, answer bytes: %zu on average (template %zu)\n", records,
                payload / static_cast<std::size_t>(records) - isbn.size(), answer.size());
    std::printf(
        "bounds: %zu answers, %zu bytes (%.1f MiB); held: %zu answers, %zu bytes counted "
        "(%.1f MiB)\n",
        defaults.entries, defaults.bytes, static_cast<double>(defaults.bytes) / 1048576.0,
        usage.entries, usage.bytes, static_cast<double>(usage.bytes) / 1048576.0);
    std::printf(
        "resident: %.1f MiB before, %.1f MiB after: %.1f MiB for the cache, %.2f times the "
        "bytes counted\n",
        static_cast<double>(before) / 1048576.0, static_cast<double>(after) / 1048576.0,
        added / 1048576.0, added / static_cast<double>(usage.bytes));
    std::printf(
        "per answer held: %.0f bytes resident, %.0f counted (%.0f beyond the ISBN and the "
        "answer's bytes)\n",
        added / held, static_cast<double>(usage.bytes) / held, (added - heldPayload) / held);
    return 0;
}
