#include "fakes/gzip.hpp"

#include <cstdio>
#include <cstdlib>

#include <zlib.h>

namespace qimo::fakes::detail {

std::string gzipCompress(std::string_view data) {
    z_stream zs{};
    // windowBits 15 + 16 asks zlib for the gzip header and trailer instead of the zlib ones.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::fputs("fakes: deflateInit2 failed\n", stderr);
        std::abort();
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, Z_FINISH);
    const auto written = zs.total_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) {
        std::fputs("fakes: deflate did not finish\n", stderr);
        std::abort();
    }
    out.resize(written);
    return out;
}

}  // namespace qimo::fakes::detail
