// HEVC picture sizes in a HEIF file: a bounded walk of its item properties and of each SPS.
#include "engine/decode/hevc_picture_size.hpp"

#include <cstddef>

namespace sharpsift {

namespace {

constexpr std::uint8_t SPS_NAL_TYPE = 33;
// The bytes of an 'hvcC' before its arrays of NAL units (ISO/IEC 14496-15, 8.3.3.1.2).
constexpr std::size_t HVCC_FIXED_BYTES = 22;

// Reads the bits of an RBSP (emulation prevention bytes taken out), most significant first.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> nal) {
        rbsp_.reserve(nal.size());
        int zeros = 0;
        for (const std::uint8_t byte : nal) {
            if (zeros >= 2 && byte == 0x03) {
                zeros = 0;
                continue;
            }
            zeros = byte == 0 ? zeros + 1 : 0;
            rbsp_.push_back(byte);
        }
    }

    // False once a read went past the end.
    bool ok() const { return ok_; }

    std::uint64_t bits(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) value = (value << 1) | bit();
        return value;
    }

    void skip(int count) {
        if (position_ + static_cast<std::size_t>(count) > rbsp_.size() * 8) ok_ = false;
        position_ += static_cast<std::size_t>(count);
    }

    // ue(v): Exp-Golomb, at most 32 leading zeros.
    std::uint64_t unsigned_golomb() {
        int zeros = 0;
        while (ok_ && bit() == 0) {
            if (++zeros > 32) {
                ok_ = false;
                return 0;
            }
        }
        return (std::uint64_t{1} << zeros) - 1 + bits(zeros);
    }

private:
    std::uint64_t bit() {
        if (position_ >= rbsp_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const std::uint64_t value = (rbsp_[position_ / 8] >> (7 - position_ % 8)) & 1U;
        ++position_;
        return value;
    }

    std::vector<std::uint8_t> rbsp_;
    std::size_t position_ = 0;
    bool ok_ = true;
};

std::uint32_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

// One box: its type and contents. Walks the boxes of `bytes` in order.
struct Box {
    std::uint32_t type = 0;
    std::span<const std::uint8_t> contents;
};

class Boxes {
public:
    explicit Boxes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // The next box, or nullopt at the end or at a box that doesn't fit.
    std::optional<Box> next() {
        const std::size_t left = bytes_.size() - at_;
        if (left < 8) return std::nullopt;
        std::uint64_t size = big_endian(bytes_, at_, 4);
        const std::uint32_t type = big_endian(bytes_, at_ + 4, 4);
        std::size_t header = 8;
        if (size == 1) {  // a 64-bit size follows
            if (left < 16) return std::nullopt;
            size = (std::uint64_t{big_endian(bytes_, at_ + 8, 4)} << 32) | big_endian(bytes_, at_ + 12, 4);
            header = 16;
        } else if (size == 0) {  // to the end
            size = left;
        }
        if (size < header || size > left) return std::nullopt;
        const Box box{type, bytes_.subspan(at_ + header, static_cast<std::size_t>(size) - header)};
        at_ += static_cast<std::size_t>(size);
        return box;
    }

    // The contents of the first box of `type`; empty when there is none.
    std::optional<std::span<const std::uint8_t>> find(std::uint32_t type) {
        while (const auto box = next()) {
            if (box->type == type) return box->contents;
        }
        return std::nullopt;
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

constexpr std::uint32_t fourcc(const char (&name)[5]) {
    return (std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24) | (std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8) | std::uint32_t{static_cast<std::uint8_t>(name[3])};
}

// Every SPS of one 'hvcC' into `sizes`.
void read_hvcc(std::span<const std::uint8_t> hvcc, std::vector<CodedSize>& sizes) {
    if (hvcc.size() < HVCC_FIXED_BYTES + 1) return;
    std::size_t at = HVCC_FIXED_BYTES;
    const std::size_t arrays = hvcc[at++];
    for (std::size_t a = 0; a < arrays; ++a) {
        if (at + 3 > hvcc.size()) return;
        const std::uint8_t nal_type = hvcc[at] & 0x3F;
        const std::size_t count = big_endian(hvcc, at + 1, 2);
        at += 3;
        for (std::size_t n = 0; n < count; ++n) {
            if (at + 2 > hvcc.size()) return;
            const std::size_t length = big_endian(hvcc, at, 2);
            at += 2;
            if (at + length > hvcc.size()) return;
            if (nal_type == SPS_NAL_TYPE) {
                if (const auto size = hevc_sps_picture_size(hvcc.subspan(at, length))) sizes.push_back(*size);
            }
            at += length;
        }
    }
}

}  // namespace

std::optional<CodedSize> hevc_sps_picture_size(std::span<const std::uint8_t> nal) {
    if (nal.size() < 2 || ((nal[0] >> 1) & 0x3F) != SPS_NAL_TYPE) return std::nullopt;
    BitReader reader(nal.subspan(2));
    reader.skip(4);  // sps_video_parameter_set_id
    const int sub_layers = static_cast<int>(reader.bits(3));  // sps_max_sub_layers_minus1
    reader.skip(1);  // sps_temporal_id_nesting_flag
    // profile_tier_level(1, sps_max_sub_layers_minus1)
    reader.skip(88 + 8);  // the general profile, tier and constraint flags; general_level_idc
    bool profile_present[8] = {};
    bool level_present[8] = {};
    for (int i = 0; i < sub_layers; ++i) {
        profile_present[i] = reader.bits(1) != 0;
        level_present[i] = reader.bits(1) != 0;
    }
    if (sub_layers > 0) reader.skip(2 * (8 - sub_layers));  // reserved_zero_2bits
    for (int i = 0; i < sub_layers; ++i) {
        if (profile_present[i]) reader.skip(88);
        if (level_present[i]) reader.skip(8);
    }
    reader.unsigned_golomb();  // sps_seq_parameter_set_id
    if (reader.unsigned_golomb() == 3) reader.skip(1);  // chroma_format_idc; separate_colour_plane_flag
    const std::uint64_t width = reader.unsigned_golomb();
    const std::uint64_t height = reader.unsigned_golomb();
    if (!reader.ok()) return std::nullopt;
    return CodedSize{width, height};
}

std::vector<CodedSize> heif_coded_sizes(std::span<const std::uint8_t> file) {
    std::vector<CodedSize> sizes;
    Boxes top(file);
    const auto meta = top.find(fourcc("meta"));
    if (!meta || meta->size() < 4) return sizes;
    Boxes in_meta(meta->subspan(4));  // a full box: version and flags first
    const auto iprp = in_meta.find(fourcc("iprp"));
    if (!iprp) return sizes;
    Boxes in_iprp(*iprp);
    const auto ipco = in_iprp.find(fourcc("ipco"));
    if (!ipco) return sizes;
    Boxes properties(*ipco);
    while (const auto property = properties.next()) {
        if (property->type == fourcc("hvcC")) read_hvcc(property->contents, sizes);
    }
    return sizes;
}

}  // namespace sharpsift
