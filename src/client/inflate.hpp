#pragma once

// Undoing a response's Content-Encoding as the body arrives, under the exchange's size limit:
// a small compressed body must not be able to inflate past what the exchange accepts.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qimo {

class Inflater {
  public:
    enum class Outcome { ok, overLimit, failed };

    // encoding: the response's Content-Encoding. "gzip" (or "x-gzip", every member of it) and
    // "deflate" (zlib-wrapped or raw) are undone; any other value leaves the bytes as they are.
    // limit: the most bytes `out` may hold.
    Inflater(std::string_view encoding, std::uint64_t limit);
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Appends what bytes decode to. overLimit: out would pass the limit (out keeps what fits).
    // failed: the bytes are not valid for the encoding (error() says why).
    Outcome add(std::string_view bytes, std::string& out);
    // The body ended: failed when a compressed stream was cut short.
    Outcome finish();

    bool decoding() const { return stream_ != nullptr; }
    // "gzip: invalid header": the encoding, then zlib's reason.
    const std::string& error() const { return error_; }

  private:
    struct Stream;
    Outcome fail(const char* reason);

    std::unique_ptr<Stream> stream_;
    std::string encoding_;
    std::uint64_t limit_;
    bool ended_ = false;
    bool fed_ = false;       // compressed bytes came
    bool produced_ = false;  // they made output
    std::string replay_;     // "deflate" bytes before any output, for a raw stream
    std::string error_;
};

}  // namespace qimo
