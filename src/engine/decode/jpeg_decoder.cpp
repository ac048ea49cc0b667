// JpegGreyDecoder: libjpeg straight to the 8-bit grey image, band by band, EXIF orientation applied.
#include "engine/decode/jpeg_decoder.hpp"

#include "engine/decode/capture_time.hpp"

#include "engine/cancellation.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

namespace sharpsift {

namespace {

// Rows decoded per band: 16 rows of a 6000-pixel-wide photo are 288 KB of colour, which stay in
// the cache until they are turned into grey.
constexpr int JPEG_BAND_ROWS = 16;

// OpenCV's limits for a decoded image (CV_IO_MAX_IMAGE_PIXELS); beyond them its own checks decide.
constexpr unsigned long long MAX_FAST_PATH_PIXELS = 1ull << 30;

// The file is read into libjpeg this much at a time.
constexpr std::size_t INPUT_BUFFER_BYTES = 256 * 1024;

// libjpeg's memory besides the coefficient arrays: row buffers of a few MCU rows per component,
// tables, the first APP1 segment. Generous, so that the cap set from it never refuses a file.
std::size_t libjpeg_working_bytes(std::size_t width, int components) {
    return (std::size_t{16} << 20) + 512 * width * static_cast<std::size_t>(std::max(components, 1));
}

enum class Failure { none, damaged, truncated_file, truncated_data, read_error, cancelled, too_many_scans };

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// setjmp of the JpegGreyDecoder call that is running, with what went wrong noted here. Of the
// warnings (corrupt but decodable data), those that mean the data ran out jump back too; the others
// are decoded as OpenCV decodes them, and nothing is printed.
struct ErrorJump {
    jpeg_error_mgr manager;  // first member: libjpeg's `err` points here
    std::jmp_buf jump;
    Failure failure;
    char message[JMSG_LENGTH_MAX];
};

ErrorJump& error_of(j_common_ptr info) { return *reinterpret_cast<ErrorJump*>(info->err); }

[[noreturn]] void jump_out(j_common_ptr info, Failure failure) {
    error_of(info).failure = failure;
    std::longjmp(error_of(info).jump, 1);
}

[[noreturn]] void on_libjpeg_error(j_common_ptr info) {
    (*info->err->format_message)(info, error_of(info).message);
    jump_out(info, Failure::damaged);
}

void on_libjpeg_message(j_common_ptr info, int level) {
    if (level >= 0) return;  // trace messages
    if (info->err->msg_code == JWRN_JPEG_EOF) jump_out(info, Failure::truncated_file);
    if (info->err->msg_code == JWRN_HIT_MARKER) jump_out(info, Failure::truncated_data);  // padded with grey otherwise
}

// libjpeg calls this between pieces of its work, also while it reads scan after scan of a
// progressive file before the first row comes out: the place to stop a file with endless scans.
void on_libjpeg_progress(j_common_ptr info) {
    if (!info->is_decompressor) return;
    if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > static_cast<int>(MAX_JPEG_SCANS)) {
        jump_out(info, Failure::too_many_scans);
    }
}

// A libjpeg source that pulls the file through a buffer. The first APP1 segment (where the EXIF
// orientation lives) is kept; the others are skipped, so a file can't make libjpeg keep more
// than one segment's worth of them.
struct StreamSource {
    jpeg_source_mgr manager;  // first member: libjpeg's `src` points here
    ReadNext read;
    std::vector<std::uint8_t> buffer;
    const std::stop_token* stop = nullptr;  // looked at before each buffer while decoding
    std::vector<std::uint8_t> app1;
    bool have_app1 = false;
};

StreamSource& source_of(j_decompress_ptr info) { return *reinterpret_cast<StreamSource*>(info->src); }

void init_source(j_decompress_ptr) {}
void term_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info) {
    StreamSource& source = source_of(info);
    const auto common = reinterpret_cast<j_common_ptr>(info);
    if (source.stop != nullptr && source.stop->stop_requested()) jump_out(common, Failure::cancelled);
    std::size_t got = 0;
    bool failed = false;
    try {
        got = source.read(source.buffer);
    } catch (const std::exception& e) {
        std::snprintf(error_of(common).message, JMSG_LENGTH_MAX, "%s", e.what());
        failed = true;
    } catch (...) {
        std::snprintf(error_of(common).message, JMSG_LENGTH_MAX, "unknown error");
        failed = true;
    }
    // Outside the handlers: a jump must not leave a live exception behind.
    if (failed) jump_out(common, Failure::read_error);
    if (got == 0) jump_out(common, Failure::truncated_file);
    source.manager.next_input_byte = source.buffer.data();
    source.manager.bytes_in_buffer = got;
    return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count) {
    if (count <= 0) return;
    jpeg_source_mgr& manager = source_of(info).manager;
    while (static_cast<std::size_t>(count) > manager.bytes_in_buffer) {
        count -= static_cast<long>(manager.bytes_in_buffer);
        fill_input_buffer(info);
    }
    manager.next_input_byte += count;
    manager.bytes_in_buffer -= static_cast<std::size_t>(count);
}

int next_byte(j_decompress_ptr info) {
    jpeg_source_mgr& manager = source_of(info).manager;
    if (manager.bytes_in_buffer == 0) fill_input_buffer(info);
    --manager.bytes_in_buffer;
    return *manager.next_input_byte++;
}

// libjpeg's handler for APP1 segments.
boolean read_app1(j_decompress_ptr info) {
    StreamSource& source = source_of(info);
    const int high = next_byte(info);
    const long length = (high << 8) + next_byte(info) - 2;
    if (length < 0) return TRUE;
    if (source.have_app1) {
        skip_input_data(info, length);
        return TRUE;
    }
    source.app1.resize(static_cast<std::size_t>(length));
    for (auto& byte : source.app1) byte = static_cast<std::uint8_t>(next_byte(info));
    source.have_app1 = true;
    return TRUE;
}

// Bytes of libjpeg's coefficient arrays, which hold the whole image when it arrives in more than
// one scan (progressive, or components in scans of their own): the sizes libjpeg allocates.
std::size_t coefficient_bytes(const jpeg_decompress_struct& info) {
    if (!info.progressive_mode && info.comps_in_scan >= info.num_components) return 0;
    std::size_t total = 0;
    for (int c = 0; c < info.num_components; ++c) {
        const jpeg_component_info& component = info.comp_info[c];
        const auto round_up = [](std::size_t n, int m) { return (n + static_cast<std::size_t>(m) - 1) / static_cast<std::size_t>(m) * static_cast<std::size_t>(m); };
        total += round_up(component.width_in_blocks, component.h_samp_factor) *
                 round_up(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    return total;
}

void band_to_grey(std::uint8_t* band, int rows, int width, cv::Mat& grey, int first_row) {
    const cv::Mat colour(rows, width, CV_8UC3, band);
    cv::Mat out = grey.rowRange(first_row, first_row + rows);
    // libjpeg writes R, G, B; RGB2GRAY is BGR2GRAY with the channels named the other way round.
    cv::cvtColor(colour, out, cv::COLOR_RGB2GRAY);
}

}  // namespace

void apply_exif_orientation(cv::Mat& grey, cv::Mat& spare, int orientation) {
    if (orientation >= 5 && orientation <= 8) {
        cv::transpose(grey, spare);
        cv::swap(grey, spare);
    }
    switch (orientation) {
        case 2: case 6: cv::flip(grey, grey, 1); break;
        case 3: case 7: cv::flip(grey, grey, -1); break;
        case 4: case 8: cv::flip(grey, grey, 0); break;
        default: break;
    }
}


std::string too_many_scans_text() {
    return "not a readable image: the JPEG has more than " + std::to_string(MAX_JPEG_SCANS) +
           " scans (cameras write at most about a dozen)";
}

ReadNext read_from_memory(std::span<const std::uint8_t> bytes) {
    return [bytes, offset = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
        const std::size_t count = std::min(buffer.size(), bytes.size() - offset);
        std::memcpy(buffer.data(), bytes.data() + offset, count);
        offset += count;
        return count;
    };
}

std::optional<int> exif_orientation(std::span<const std::uint8_t> app1) {
    // OpenCV skips six bytes ("Exif\0\0", unchecked) and reads the rest as a TIFF header and its
    // first directory. A read past the end ends its parse with the entries read so far, so an
    // orientation entry counts only when every entry before it reads cleanly; for those the
    // checks below are at least as strict as OpenCV's, and anything doubtful gives nullopt.
    constexpr std::size_t TIFF_OFFSET = 6;
    if (app1.size() <= TIFF_OFFSET) return 1;
    const auto d = app1.subspan(TIFF_OFFSET);
    const std::size_t n = d.size();
    const bool little_endian = d[0] == 'I' && (n == 1 || d[1] == 'I');  // anything else: big-endian
    auto u16 = [&](std::uint64_t at) -> std::optional<std::uint32_t> {
        if (at + 1 >= n) return std::nullopt;
        return little_endian ? d[at] | (d[at + 1] << 8) : (d[at] << 8) | d[at + 1];
    };
    auto u32 = [&](std::uint64_t at) -> std::optional<std::uint64_t> {
        if (at + 3 >= n) return std::nullopt;
        const std::uint64_t b0 = d[at], b1 = d[at + 1], b2 = d[at + 2], b3 = d[at + 3];
        return little_endian ? b0 | (b1 << 8) | (b2 << 16) | (b3 << 24) : (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
    };

    const auto mark = u16(2);
    if (!mark) return std::nullopt;
    if (*mark != 0x2A) return 1;  // not TIFF data: OpenCV finds no entries
    const auto directory = u32(4);
    if (!directory) return std::nullopt;
    const auto entries = u16(*directory);
    if (!entries) return std::nullopt;
    std::uint64_t entry = *directory + 2;
    for (std::uint32_t i = 0; i < *entries; ++i, entry += 12) {
        if (entry + 12 > n) return std::nullopt;
        const std::uint32_t tag = *u16(entry);
        const std::uint64_t count = *u32(entry + 4);
        const std::uint64_t value = *u32(entry + 8);
        switch (tag) {
            case 0x0112: {  // orientation: the first one counts
                const std::uint32_t orientation = *u16(entry + 8);
                return orientation >= 1 && orientation <= 8 ? static_cast<int>(orientation) : 1;
            }
            case 0x010E: case 0x010F: case 0x0110: case 0x0131: case 0x0132: case 0x8298:  // text
                if (8 + count > n || (count > 4 && value + count > n)) return std::nullopt;
                break;
            case 0x011A: case 0x011B: case 0x013E: case 0x013F: case 0x0211: case 0x0214:  // rationals
                if (value + 6 * 8 > n) return std::nullopt;  // at most six of them are read
                break;
            default: break;
        }
    }
    return 1;
}

std::span<const std::uint8_t> exif_thumbnail(std::span<const std::uint8_t> app1) {
    constexpr std::size_t TIFF_OFFSET = 6;  // "Exif\0\0"
    if (app1.size() <= TIFF_OFFSET + 8 || !std::equal(app1.begin(), app1.begin() + 4, "Exif")) return {};
    const auto d = app1.subspan(TIFF_OFFSET);
    const std::uint64_t n = d.size();
    const bool little_endian = d[0] == 'I' && d[1] == 'I';
    if (!little_endian && !(d[0] == 'M' && d[1] == 'M')) return {};
    const auto u16 = [&](std::uint64_t at) -> std::uint64_t {
        return little_endian ? d[at] | (d[at + 1] << 8) : (d[at] << 8) | d[at + 1];
    };
    const auto u32 = [&](std::uint64_t at) -> std::uint64_t {
        const std::uint64_t b0 = d[at], b1 = d[at + 1], b2 = d[at + 2], b3 = d[at + 3];
        return little_endian ? b0 | (b1 << 8) | (b2 << 16) | (b3 << 24) : (b0 << 24) | (b1 << 16) | (b2 << 8) | b3;
    };
    // IFD0, then the offset of IFD1 after its entries; IFD1's JPEGInterchangeFormat (0x0201) and
    // its length (0x0202) say where the thumbnail is, from the TIFF header.
    const std::uint64_t ifd0 = u32(4);
    if (ifd0 + 2 > n) return {};
    const std::uint64_t next = ifd0 + 2 + 12 * u16(ifd0);
    if (next + 4 > n) return {};
    const std::uint64_t ifd1 = u32(next);
    if (ifd1 == 0 || ifd1 + 2 > n) return {};
    const std::uint64_t entries = u16(ifd1);
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t entry = ifd1 + 2 + 12 * i;
        if (entry + 12 > n) return {};
        const std::uint64_t tag = u16(entry);
        // A LONG, or a SHORT in the value's first two bytes.
        const std::uint64_t value = u16(entry + 2) == 3 ? u16(entry + 8) : u32(entry + 8);
        if (tag == 0x0201) offset = value;
        if (tag == 0x0202) length = value;
    }
    if (offset == 0 || length < 4 || offset + length > n) return {};
    const auto thumbnail = d.subspan(offset, length);
    if (thumbnail[0] != 0xFF || thumbnail[1] != 0xD8) return {};
    return thumbnail;
}

namespace {

// What a walk over a JPEG's markers finds: whether the data ends before the end-of-image marker,
// and how many scans (start-of-scan markers) it passed.
struct MarkerWalk {
    bool truncated = false;
    std::size_t scans = 0;
};

MarkerWalk walk_markers(std::span<const std::uint8_t> data) {
    MarkerWalk walk;
    const std::size_t n = data.size();
    if (n < 2 || data[0] != 0xFF || data[1] != 0xD8) return walk;  // not a JPEG
    std::size_t i = 2;
    const auto cut = [&walk] {
        walk.truncated = true;
        return walk;
    };
    while (i < n) {
        // Find the next marker: 0xFF, optional 0xFF fill bytes, then the marker code.
        if (data[i] != 0xFF) return walk;  // not a marker where one must be: damaged, not truncated
        while (i < n && data[i] == 0xFF) ++i;
        if (i >= n) return cut();
        const std::uint8_t marker = data[i++];
        if (marker == 0xD9) return walk;  // end of image
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no payload
        if (i + 2 > n) return cut();
        const std::size_t length = (std::size_t{data[i]} << 8) | data[i + 1];
        if (length < 2) return walk;
        i += length;
        if (i > n) return cut();
        if (marker == 0xDA) {
            ++walk.scans;
            // Entropy-coded data: runs until a 0xFF that is not stuffing (0xFF00) or a restart
            // marker (0xFFD0..0xFFD7).
            for (;;) {
                const auto* ff = static_cast<const std::uint8_t*>(std::memchr(data.data() + i, 0xFF, n - i));
                if (ff == nullptr) return cut();
                i = static_cast<std::size_t>(ff - data.data());
                if (i + 1 >= n) return cut();
                if (data[i + 1] != 0x00 && !(data[i + 1] >= 0xD0 && data[i + 1] <= 0xD7)) break;
                ++i;
            }
        }
    }
    return cut();
}

}  // namespace

bool is_truncated_jpeg(std::span<const std::uint8_t> data) { return walk_markers(data).truncated; }

std::size_t jpeg_scan_count(std::span<const std::uint8_t> data) { return walk_markers(data).scans; }

struct JpegGreyDecoder::State {
    jpeg_decompress_struct info{};
    ErrorJump error{};
    jpeg_progress_mgr progress{};
    StreamSource source{};
    bool created = false;      // info holds libjpeg's state for a file
    bool header_read = false;
    bool exact = true;
    int orientation = 1;
};

JpegGreyDecoder::JpegGreyDecoder() : state_(std::make_unique<State>()) {}

JpegGreyDecoder::~JpegGreyDecoder() { finish(); }

void JpegGreyDecoder::finish() {
    State& s = *state_;
    // Destroying a decompressor that was never created (all zero) is a no-op; so is destroying
    // one after an error jump.
    if (s.created) jpeg_destroy_decompress(&s.info);
    s.created = false;
    s.header_read = false;
    s.source.read = nullptr;
    s.source.stop = nullptr;
}

void JpegGreyDecoder::release_buffers() {
    std::vector<std::uint8_t>().swap(band_);
    turned_.release();
    if (state_->created) return;  // libjpeg is reading from the input buffer
    std::vector<std::uint8_t>().swap(state_->source.buffer);
    std::vector<std::uint8_t>().swap(state_->source.app1);
}

void JpegGreyDecoder::fail() {
    const Failure failure = state_->error.failure;
    const std::string message = state_->error.message;
    finish();
    switch (failure) {
        case Failure::truncated_file: throw std::runtime_error("truncated JPEG: the file ends before the image data does");
        case Failure::truncated_data: throw std::runtime_error("truncated JPEG: the image data ends before its last row");
        case Failure::read_error: throw std::runtime_error("cannot read file: " + message);
        case Failure::cancelled: throw Cancelled();
        case Failure::too_many_scans: throw std::runtime_error(too_many_scans_text());
        case Failure::damaged:
        case Failure::none: break;
    }
    throw std::runtime_error("not a readable image: " + message);
}

// The functions below call libjpeg after a setjmp: between the setjmp and the calls, no object with
// a destructor is created in their own frame, so a jump back skips none.

int jpeg_scale_eighths(long long long_side, int min_long_side) {
    if (min_long_side <= 0) return 8;
    for (int m : {1, 2, 4}) {
        if ((long_side * m + 7) / 8 >= min_long_side) return m;
    }
    return 8;
}

JpegGreyDecoder::Header JpegGreyDecoder::read_header(ReadNext read, bool use_exif_orientation, int min_long_side) {
    finish();
    State& s = *state_;
    s.source.read = std::move(read);
    s.source.buffer.resize(INPUT_BUFFER_BYTES);
    s.source.have_app1 = false;
    s.info = jpeg_decompress_struct{};
    s.info.err = jpeg_std_error(&s.error.manager);
    s.error.manager.error_exit = on_libjpeg_error;
    s.error.manager.emit_message = on_libjpeg_message;
    s.error.failure = Failure::none;
    s.error.message[0] = '\0';
    s.created = true;
    if (setjmp(s.error.jump) != 0) fail();
    jpeg_create_decompress(&s.info);
    s.source.manager.init_source = init_source;
    s.source.manager.fill_input_buffer = fill_input_buffer;
    s.source.manager.skip_input_data = skip_input_data;
    s.source.manager.resync_to_restart = jpeg_resync_to_restart;
    s.source.manager.term_source = term_source;
    s.source.manager.next_input_byte = nullptr;
    s.source.manager.bytes_in_buffer = 0;
    s.info.src = &s.source.manager;
    s.progress.progress_monitor = on_libjpeg_progress;
    s.info.progress = &s.progress;
    jpeg_set_marker_processor(&s.info, JPEG_APP0 + 1, read_app1);
    jpeg_read_header(&s.info, TRUE);

    // OpenCV reads the orientation from the first APP1 segment only.
    s.orientation = 1;
    s.exact = true;
    if (s.source.have_app1 && use_exif_orientation) {
        const std::optional<int> found = exif_orientation(s.source.app1);
        s.exact = found.has_value();
        s.orientation = found.value_or(1);
    }
    const std::size_t width = s.info.image_width;
    const std::size_t height = s.info.image_height;
    if (static_cast<unsigned long long>(width) * height > MAX_FAST_PATH_PIXELS) s.exact = false;
    // OpenCV asks for RGB (and turns it into BGR); a one-component file comes out as three equal
    // channels, whose grey value is that channel, so it is decoded as grey directly. Anything
    // else (CMYK and the like) is decoded in libjpeg's own colours, only to check the data.
    if (s.info.num_components == 1) {
        s.info.out_color_space = JCS_GRAYSCALE;
    } else if (s.info.num_components == 3) {
        s.info.out_color_space = JCS_RGB;
    } else {
        s.exact = false;
    }
    if (min_long_side > 0 && s.exact) {
        // The luma is what COLOR_BGR2GRAY computes from the colours (ITU-R BT.601 weights);
        // decoding it alone skips the colour planes' transforms.
        s.info.out_color_space = JCS_GRAYSCALE;
        s.info.scale_num = static_cast<unsigned int>(jpeg_scale_eighths(static_cast<long long>(std::max(width, height)), min_long_side));
        s.info.scale_denom = 8;
    }
    jpeg_calc_output_dimensions(&s.info);

    // Everything libjpeg may allocate while decoding, which is also its cap: a file that would
    // need more (it can't, by these sizes) fails instead of taking it.
    const std::size_t libjpeg_bytes = coefficient_bytes(s.info) + libjpeg_working_bytes(width, s.info.num_components);
    s.info.mem->max_memory_to_use = static_cast<long>(std::min<std::size_t>(libjpeg_bytes, LONG_MAX));
    const std::size_t output_width = s.info.output_width;
    const std::size_t pixels = output_width * s.info.output_height;
    const bool turned = s.orientation >= 5;
    Header header;
    header.width = s.info.image_width;
    header.height = s.info.image_height;
    header.exact = s.exact;
    if (s.source.have_app1) header.capture_time_ms = exif_capture_time_ms(s.source.app1);
    header.decode_bytes = libjpeg_bytes + INPUT_BUFFER_BYTES + pixels * (turned ? 2 : 1) +
                          output_width * static_cast<std::size_t>(s.info.out_color_components) * JPEG_BAND_ROWS;
    s.header_read = true;
    return header;
}

bool JpegGreyDecoder::decode(cv::Mat& grey, const std::stop_token& stop) {
    if (!state_->header_read) throw std::logic_error("JpegGreyDecoder::decode without a header");
    try {
        decode_rows(grey, stop);
    } catch (...) {
        finish();
        throw;
    }
    const bool exact = state_->exact;
    const int orientation = state_->orientation;
    finish();
    if (!exact) return false;
    apply_exif_orientation(grey, turned_, orientation);
    return true;
}

std::span<const std::uint8_t> JpegGreyDecoder::first_app1() const {
    if (!state_->source.have_app1) return {};
    return state_->source.app1;
}

cv::Mat JpegGreyDecoder::decode_small_colour(ReadNext source, const std::stop_token& stop, std::optional<int> orientation,
                                             int eighths) {
    read_header(std::move(source), !orientation.has_value(), 1);
    State& s = *state_;
    if (s.info.num_components != 3 || (s.info.jpeg_color_space != JCS_YCbCr && s.info.jpeg_color_space != JCS_RGB)) {
        finish();
        return {};
    }
    const int turn = orientation.value_or(s.orientation);
    s.info.out_color_space = JCS_RGB;
    s.info.scale_num = static_cast<unsigned int>(std::clamp(eighths, 1, 8));
    s.info.scale_denom = 8;
    // The block's mean alone, and no smoothing across blocks or chroma rows: a thumbnail needs
    // neither.
    s.info.do_fancy_upsampling = FALSE;
    s.info.do_block_smoothing = FALSE;
    s.info.dct_method = JDCT_IFAST;
    cv::Mat rgb;
    try {
        decode_colour_rows(rgb, stop);
    } catch (...) {
        finish();
        throw;
    }
    finish();
    cv::Mat bgr;
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    cv::Mat spare;
    apply_exif_orientation(bgr, spare, turn);
    return bgr;
}

void JpegGreyDecoder::decode_colour_rows(cv::Mat& rgb, const std::stop_token& stop) {
    State& s = *state_;
    s.source.stop = &stop;
    if (setjmp(s.error.jump) != 0) fail();
    jpeg_calc_output_dimensions(&s.info);
    rgb.create(static_cast<int>(s.info.output_height), static_cast<int>(s.info.output_width), CV_8UC3);
    jpeg_start_decompress(&s.info);
    while (s.info.output_scanline < s.info.output_height) {
        JSAMPROW row = rgb.ptr<std::uint8_t>(static_cast<int>(s.info.output_scanline));
        if (jpeg_read_scanlines(&s.info, &row, 1) == 0) throw std::runtime_error("not a readable image: libjpeg returned no rows");
    }
    jpeg_finish_decompress(&s.info);
}

void JpegGreyDecoder::decode_rows(cv::Mat& grey, const std::stop_token& stop) {
    State& s = *state_;
    s.source.stop = &stop;
    if (setjmp(s.error.jump) != 0) fail();
    jpeg_start_decompress(&s.info);
    const bool grey_file = s.info.out_color_space == JCS_GRAYSCALE;
    const bool to_grey = grey_file || s.info.out_color_space == JCS_RGB;
    const int width = static_cast<int>(s.info.output_width);
    const int height = static_cast<int>(s.info.output_height);
    const auto row_bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(s.info.output_components);
    if (to_grey) grey.create(height, width, CV_8UC1);
    if (!grey_file) band_.resize(row_bytes * JPEG_BAND_ROWS);
    JSAMPROW rows[JPEG_BAND_ROWS];
    while (s.info.output_scanline < s.info.output_height) {
        stop_point(stop);
        const int first = static_cast<int>(s.info.output_scanline);
        const int count = std::min(JPEG_BAND_ROWS, height - first);
        for (int k = 0; k < count; ++k) {
            rows[k] = grey_file ? grey.ptr<std::uint8_t>(first + k) : band_.data() + static_cast<std::size_t>(k) * row_bytes;
        }
        for (int done = 0; done < count;) {
            const auto got = static_cast<int>(jpeg_read_scanlines(&s.info, rows + done, static_cast<JDIMENSION>(count - done)));
            if (got == 0) throw std::runtime_error("not a readable image: libjpeg returned no rows");  // our source never suspends
            done += got;
        }
        if (to_grey && !grey_file) band_to_grey(band_.data(), count, width, grey, first);
    }
    // On to the end-of-image marker: a file cut after the last row is still a truncated file.
    jpeg_finish_decompress(&s.info);
}

}  // namespace sharpsift
