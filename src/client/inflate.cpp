#include "client/inflate.hpp"

#include <array>

#include <zlib.h>

#include "base/ascii_case.hpp"
#include "base/trim.hpp"

namespace qimo {

namespace {

// zlib's window bits: gzip only; zlib-wrapped deflate; raw deflate.
constexpr int kGzipBits = 16 + MAX_WBITS;
constexpr int kZlibBits = MAX_WBITS;
constexpr int kRawBits = -MAX_WBITS;

}  // namespace

struct Inflater::Stream {
    z_stream z{};
    int bits = 0;
    explicit Stream(int windowBits) : bits(windowBits) {
        if (inflateInit2(&z, windowBits) != Z_OK) bits = 0;
    }
    ~Stream() {
        if (bits != 0) inflateEnd(&z);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
};

Inflater::Inflater(std::string_view encoding, std::uint64_t limit) : limit_(limit) {
    encoding = trimSpace(encoding, " \t");
    if (equalsAsciiNoCase(encoding, "gzip") || equalsAsciiNoCase(encoding, "x-gzip")) {
        encoding_ = "gzip";
        stream_ = std::make_unique<Stream>(kGzipBits);
    } else if (equalsAsciiNoCase(encoding, "deflate")) {
        encoding_ = "deflate";
        stream_ = std::make_unique<Stream>(kZlibBits);
    }
}

Inflater::~Inflater() = default;

Inflater::Outcome Inflater::fail(const char* reason) {
    error_ = encoding_ + ": " + (reason != nullptr ? reason : "invalid data");
    return Outcome::failed;
}

Inflater::Outcome Inflater::add(std::string_view bytes, std::string& out) {
    if (!stream_) {
        if (bytes.size() > limit_ - out.size()) {
            out.append(bytes.substr(0, limit_ - out.size()));
            return Outcome::overLimit;
        }
        out.append(bytes);
        return Outcome::ok;
    }
    if (stream_->bits == 0) return fail("out of memory");
    if (ended_) {
        // Bytes after a deflate stream are ignored; after a gzip member comes the next member.
        if (stream_->bits != kGzipBits || bytes.empty()) return Outcome::ok;
        inflateReset(&stream_->z);
        ended_ = false;
    }
    fed_ = fed_ || !bytes.empty();
    // Until zlib-wrapped deflate has made output, what came is kept to be read again as raw.
    if (stream_->bits == kZlibBits && !produced_) replay_.append(bytes);
    z_stream& z = stream_->z;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): zlib never writes its input.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    std::array<char, 16384> buffer;
    // Until the input is used up and zlib holds nothing back (a full buffer may leave some).
    do {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        const int status = inflate(&z, Z_NO_FLUSH);
        const std::size_t made = buffer.size() - z.avail_out;
        if (status == Z_DATA_ERROR && stream_->bits == kZlibBits && !produced_) {
            // Some servers send raw deflate under "deflate": read it again as that.
            stream_ = std::make_unique<Stream>(kRawBits);
            const std::string again = std::move(replay_);
            replay_.clear();
            return add(again, out);
        }
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) {
            return fail(z.msg);
        }
        if (made > limit_ - out.size()) {
            out.append(buffer.data(), limit_ - out.size());
            return Outcome::overLimit;
        }
        out.append(buffer.data(), made);
        produced_ = produced_ || made > 0;
        if (produced_) replay_.clear();
        if (status == Z_STREAM_END) {
            ended_ = true;
            // A gzip body may hold several members, one after another: all are the body.
            if (stream_->bits == kGzipBits && z.avail_in > 0) {
                inflateReset(&z);
                ended_ = false;
                continue;
            }
        }
        if (status == Z_BUF_ERROR && made == 0) break;
    } while (!ended_ && (z.avail_in > 0 || z.avail_out == 0));
    return Outcome::ok;
}

Inflater::Outcome Inflater::finish() {
    if (!stream_ || ended_) return Outcome::ok;
    // An empty body under a Content-Encoding is no stream at all; a started one must end.
    if (!fed_) return Outcome::ok;
    return fail("unexpected EOF");
}

}  // namespace qimo
