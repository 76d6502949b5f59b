/*
 * Builds gzip data with zlib, either by compressing a given body in one call or by assembling a
 * member of zero bytes piece by piece. For the second, one deflated segment of zeros and its CRC
 * are computed on first use and shared by all streams. Each call then appends copies of it,
 * folding the CRC and lowering the remaining count as it goes. A zlib failure aborts the process.
 */
#include "fakes/gzip.hpp"

#include <cstdio>
#include <cstdlib>

#include <zlib.h>

namespace qimo::fakes::detail {

std::string gzipCompress(std::string_view data) {
    z_stream zs{};
    // windowBits 15 + 16 asks zlib for the gzip header and trailer instead of the zlib ones.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        std::fputs("fakes: deflateInit2 failed\n", stderr);
        std::abort();
    }
    // Sized to the worst case, so the single Z_FINISH call below can complete without a loop.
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

namespace {

constexpr std::size_t kSegmentBytes = std::size_t{1} << 20;

[[noreturn]] void zlibFailed(const char* what) {
    std::fprintf(stderr, "fakes: %s failed\n", what);
    std::abort();
}

// Raw deflate of n zero bytes ending on a full flush: byte-aligned, not final, self-contained.
std::string deflateZeros(std::size_t n) {
    z_stream zs{};
    // Negative windowBits give raw deflate without header or trailer, because next() writes those
    // once around all segments.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        zlibFailed("deflateInit2");
    }
    const std::string zeros(n, '\0');
    std::string out(deflateBound(&zs, static_cast<uLong>(n)) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // A full flush ends with Z_OK rather than Z_STREAM_END, since no final block is written and
    // more may follow.
    if (deflate(&zs, Z_FULL_FLUSH) != Z_OK || zs.avail_in != 0) zlibFailed("deflate");
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

unsigned long crcOfZeros(std::size_t n) {
    const std::string zeros(n, '\0');
    return crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(n));
}

void appendLittleEndian32(std::string& out, std::uint64_t value) {
    // Low byte first, so 0x01020304 becomes 04 03 02 01; bits above 32 are dropped.
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string GzipZeroStream::next() {
    static const std::string segment = deflateZeros(kSegmentBytes);
    static const unsigned long segmentCrc = crcOfZeros(kSegmentBytes);
    constexpr std::size_t kPieceBytes = 64 * 1024;

    std::string out;
    if (done_) return out;
    if (!started_) {
        // Magic, deflate, no flags, no time, maximum compression, unknown system.
        out.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
        started_ = true;
    }
    while (remaining_ >= kSegmentBytes && out.size() < kPieceBytes) {
        out += segment;
        crc_ = crc32_combine(crc_, segmentCrc, static_cast<z_off_t>(kSegmentBytes));
        remaining_ -= kSegmentBytes;
    }
    // With nothing remaining, the trailer still waits for the next call, so produced() can reach
    // the full size early; only an empty piece marks the end.
    if (out.size() >= kPieceBytes) return out;
    if (remaining_ > 0) {
        // Less than one segment is left here: 2.5 MiB gives two copies and a tail of 524288 bytes.
        const auto tail = static_cast<std::size_t>(remaining_);
        out += deflateZeros(tail);
        crc_ = crc32_combine(crc_, crcOfZeros(tail), static_cast<z_off_t>(tail));
        remaining_ = 0;
    }
    // An empty final block with fixed codes, then CRC-32 and the size modulo 2^32.
    out.append("\x03\x00", 2);
    appendLittleEndian32(out, crc_);
    appendLittleEndian32(out, size_);
    done_ = true;
    return out;
}

}  // namespace qimo::fakes::detail
