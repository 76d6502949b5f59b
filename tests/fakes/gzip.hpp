#pragma once

// Internal to the fakes: gzip framing for scripted bodies.

#include <cstdint>
#include <string>
#include <string_view>

namespace qimo::fakes::detail {

// The gzip member (RFC 1952) holding data; aborts on a zlib failure, which only a bug can cause.
std::string gzipCompress(std::string_view data);

// A gzip member of `size` zero bytes, made piece by piece. One compressed megabyte of zeros is
// made once and repeated (each copy ends on a full flush, so none refers back into another), and
// the trailer's CRC is combined arithmetically: gigabytes cost no memory and little CPU.
class GzipZeroStream {
  public:
    explicit GzipZeroStream(std::uint64_t size) : remaining_(size), size_(size) {}
    // The next piece (some tens of KB at most); empty once the member is complete.
    std::string next();
    // The zero bytes the pieces so far inflate to.
    std::uint64_t produced() const { return size_ - remaining_; }

  private:
    std::uint64_t remaining_;
    std::uint64_t size_;
    unsigned long crc_ = 0;
    bool started_ = false;
    bool done_ = false;
};

}  // namespace qimo::fakes::detail
