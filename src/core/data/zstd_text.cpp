// Decoding through the codec that the columnar-table dependency ships (libarrow), which the
// dataframe library loads in every process anyway: no second zstd in the process, and no
// interpreter on the way.
#include "core/data/zstd_text.h"

#include "core/data/csv.h"
#include "core/data/failure.h"

#include <arrow/util/compression.h>

#include <algorithm>
#include <cstdint>

namespace rq::core::data {

namespace {

constexpr std::uint32_t kFrameMagic = 0xFD2FB528;
// Output room when a frame records no size: a day's text is a few times its bytes.
constexpr std::size_t kUnknownSizeRatio = 8;
constexpr std::size_t kMinRoom = 1 << 16;
// What the codec puts before the decoder's own words, and what the records have always said.
constexpr std::string_view kCodecPrefix = "ZSTD decompress failed: ";
constexpr std::string_view kRecordPrefix = "zstd decompressor error: ";

// The content size a frame's header records, or 0 when it records none (or this is no frame).
std::size_t recorded_size(std::string_view frame) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(frame[i])); };
    if (frame.size() < 5) return 0;
    const std::uint64_t magic = byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    if (magic != kFrameMagic) return 0;
    const unsigned descriptor = static_cast<unsigned>(byte(4));
    const bool single_segment = (descriptor >> 5) & 1;
    static constexpr std::size_t kDictionaryBytes[] = {0, 1, 2, 4};
    static constexpr std::size_t kSizeBytes[] = {0, 2, 4, 8};
    const unsigned size_flag = descriptor >> 6;
    const std::size_t size_bytes = size_flag == 0 && single_segment ? 1 : kSizeBytes[size_flag];
    const std::size_t at = 5 + (single_segment ? 0 : 1) + kDictionaryBytes[descriptor & 3];
    if (size_bytes == 0 || frame.size() < at + size_bytes) return 0;
    std::uint64_t size = 0;
    for (std::size_t i = 0; i < size_bytes; ++i) size |= byte(at + i) << (8 * i);
    if (size_bytes == 2) size += 256;
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxDayTextBytes + 1));
}

[[noreturn]] void refuse_codec(const arrow::Status& status) {
    std::string text = status.message();
    if (text.starts_with(kCodecPrefix)) text.erase(0, kCodecPrefix.size());
    throw DataFailure("ZstdError", std::string(kRecordPrefix) + text);
}

[[noreturn]] void refuse_size() {
    throw DataFailure("ValueError",
                      "the day file decompresses to more than " + std::to_string(kMaxDayTextBytes) + " bytes");
}

template <typename T>
T checked(arrow::Result<T> result) {
    if (!result.ok()) refuse_codec(result.status());
    return std::move(result).ValueUnsafe();
}

// The output grown to hold at least `room` bytes more, never past one byte beyond the limit
// (which tells text beyond it).
void make_room(std::string& text, std::size_t used, std::size_t room) {
    const std::size_t cap = kMaxDayTextBytes + 1;
    if (text.size() - used >= room || text.size() == cap) return;
    text.resize(std::min(cap, std::max({used + room, 2 * text.size(), kMinRoom})));
}

// The thread's decoder, made on its first use.
arrow::util::Decompressor& thread_decoder() {
    struct Decoder {
        std::unique_ptr<arrow::util::Codec> codec;
        std::shared_ptr<arrow::util::Decompressor> decoder;
    };
    thread_local Decoder d;
    if (!d.decoder) {
        d.codec = checked(arrow::util::Codec::Create(arrow::Compression::ZSTD));
        d.decoder = checked(d.codec->MakeDecompressor());
    }
    return *d.decoder;
}

}  // namespace

std::string_view zstd_text(std::string_view compressed, std::string& text) {
    arrow::util::Decompressor* decoder = &thread_decoder();
    // a frame that records its size is decoded in one call, with a byte to spare for its end
    const std::size_t first = recorded_size(compressed);
    make_room(text, 0, std::min(kMaxDayTextBytes + 1, first ? first + 1 : compressed.size() * kUnknownSizeRatio));
    std::size_t used = 0, pos = 0;
    while (pos < compressed.size()) {
        if (auto status = decoder->Reset(); !status.ok()) refuse_codec(status);
        make_room(text, used, std::max(recorded_size(compressed.substr(pos)) + 1, kMinRoom));
        bool complete = false;
        while (!complete) {
            make_room(text, used, 1);
            const auto in = reinterpret_cast<const std::uint8_t*>(compressed.data() + pos);
            const auto step = checked(decoder->Decompress(static_cast<std::int64_t>(compressed.size() - pos), in,
                                                          static_cast<std::int64_t>(text.size() - used),
                                                          reinterpret_cast<std::uint8_t*>(text.data() + used)));
            pos += static_cast<std::size_t>(step.bytes_read);
            used += static_cast<std::size_t>(step.bytes_written);
            if (used > kMaxDayTextBytes) refuse_size();
            complete = decoder->IsFinished();
            // with room left, a decoder that takes nothing more has met the end of a cut frame
            const bool stalled = step.bytes_read == 0 && step.bytes_written == 0;
            if (!complete && used < text.size() && (pos == compressed.size() || stalled))
                throw DataFailure("ZstdError", "the day file is truncated: its last frame is incomplete");
        }
    }
    return {text.data(), used};
}

}  // namespace rq::core::data
