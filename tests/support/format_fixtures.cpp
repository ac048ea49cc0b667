// Generated fixtures of the extra formats: DNG, TIFF, WebP and HEIF files.
#include "support/format_fixtures.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <libheif/heif.h>
#include <tiffio.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace sharpsift::test {

namespace fs = std::filesystem;

namespace {

// TIFFClose also flushes what libtiff still holds, so a file is complete only once its TiffFile
// has been destroyed.
struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

TiffFile open_for_writing(const fs::path& path, bool big_endian = false) {
    // In libtiff's mode string "b" means big-endian, not binary. Plain "w" uses the machine's own
    // byte order.
    TiffFile tiff(TIFFOpen(path.string().c_str(), big_endian ? "wb" : "w"));
    if (!tiff) throw std::runtime_error("cannot write " + path.string());
    return tiff;
}

// Fills in the current directory and its single strip but doesn't write the directory, which is
// left to the caller. A non-empty linear image takes precedence over the mosaic.
void write_raw_ifd(TIFF* tiff, const DngContents& dng) {
    const bool linear = !dng.linear.empty();
    cv::Mat data = dng.cfa;
    // The file stores samples as R, G, B, while OpenCV holds them as B, G, R.
    if (linear) cv::cvtColor(dng.linear, data, cv::COLOR_BGR2RGB);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, data.cols);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, data.rows);
    // The matrix's bytes go into the file as they are, so both kinds of image must have 16-bit
    // samples.
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, linear ? 3 : 1);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, linear ? 34892 : 32803);  // linear raw, colour filter array
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip holds the whole image, which is why only strip 0 is written below.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, data.rows);
    if (!linear) {
        const std::uint16_t repeat[2] = {2, 2};
        TIFFSetField(tiff, TIFFTAG_CFAREPEATPATTERNDIM, repeat);
        // Must agree with the layout bayer_mosaic produces, or a reader would take one colour for
        // another.
        const std::uint8_t pattern[4] = {0, 1, 1, 2};  // R G / G B
        TIFFSetField(tiff, TIFFTAG_CFAPATTERN, 4, pattern);
    }
    const std::uint32_t white[3] = {dng.white_level, dng.white_level, dng.white_level};
    // One level per sample: three for linear data, one for a mosaic.
    TIFFSetField(tiff, TIFFTAG_WHITELEVEL, linear ? 3 : 1, white);
    // DNG takes a missing black level as 0, so that value needs no tag.
    if (dng.black_level != 0) {
        const float black = dng.black_level;
        TIFFSetField(tiff, TIFFTAG_BLACKLEVEL, 1, &black);
    }
    // A matrix that is a window into a larger one has gaps between its rows, and the raw write
    // below takes one unbroken block.
    if (!data.isContinuous()) data = data.clone();
    // A smaller raw_bytes cuts the strip short while the tags still describe the full image. A 100
    // x 100 mosaic has 20000 bytes; with raw_bytes 5000 only its first 25 rows are stored.
    const std::size_t size = std::min(dng.raw_bytes, data.total() * data.elemSize());
    TIFFWriteRawStrip(tiff, 0, data.data, static_cast<tmsize_t>(size));
}

// Changes the raw data's compression tag in the file as written, without touching the data.
void patch_compression(const fs::path& path, std::uint16_t from_width, std::uint16_t compression) {
    std::FILE* file = std::fopen(path.string().c_str(), "r+b");
    if (file == nullptr) throw std::runtime_error("cannot patch " + path.string());
    // Only the first 1048576 bytes are searched, so both entries must lie within them. libtiff
    // puts a directory behind the strip data it describes, so the raw data counts towards this
    // limit.
    std::vector<std::uint8_t> bytes(1 << 20);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    // The IFD entry of Compression (259, SHORT, 1) that follows the raw IFD's width entry.
    bool found_width = false;
    // Starts behind the 8-byte TIFF header. Directories begin at even offsets and consist of a
    // 2-byte count and 12-byte entries, so steps of two reach every entry.
    for (std::size_t i = 8; i + 12 <= bytes.size(); i += 2) {
        // Reads the low byte first, so the file must be little-endian, as open_for_writing makes
        // it by default on a little-endian machine.
        const auto tag = static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8);
        const auto type = static_cast<std::uint16_t>(bytes[i + 2] | bytes[i + 3] << 8);
        // The value starts 8 bytes into an entry. Its low 16 bits suffice for a SHORT, and for a
        // LONG below 65536.
        const auto value = static_cast<std::uint16_t>(bytes[i + 8] | bytes[i + 9] << 8);
        // Entries are sorted by tag, so a directory's width (256) comes before its compression
        // (259). Waiting for the raw width passes over the preview's compression entry, provided
        // that the preview has another width.
        if (tag == 256 && (type == 3 || type == 4) && value == from_width) found_width = true;
        if (found_width && tag == 259 && type == 3) {
            bytes[i + 8] = static_cast<std::uint8_t>(compression & 0xFF);
            bytes[i + 9] = static_cast<std::uint8_t>(compression >> 8);
            // C requires a seek between reading and writing on the same stream. This one also goes
            // back to the start, so the block overwrites itself and anything behind it stays.
            std::fseek(file, 0, SEEK_SET);
            std::fwrite(bytes.data(), 1, bytes.size(), file);
            std::fclose(file);
            return;
        }
    }
    std::fclose(file);
    throw std::runtime_error("no compression entry to patch in " + path.string());
}

}  // namespace

// Keeps one of the three colours per pixel, as a sensor behind a colour filter would. The input
// must be 8-bit BGR.
cv::Mat bayer_mosaic(const cv::Mat& bgr) {
    cv::Mat cfa(bgr.rows, bgr.cols, CV_16UC1);
    for (int y = 0; y < bgr.rows; ++y) {
        for (int x = 0; x < bgr.cols; ++x) {
            const auto& pixel = bgr.at<cv::Vec3b>(y, x);
            // Indexes are in OpenCV's order, 2 for red, 1 for green and 0 for blue: pixel (0, 0)
            // keeps red, its right and lower neighbours green, and (1, 1) blue.
            const int channel = (y % 2 == 0) ? (x % 2 == 0 ? 2 : 1) : (x % 2 == 0 ? 1 : 0);  // R G / G B
            // The factor 257 stretches 8 bits over the full 16-bit range: 255 becomes 65535 and
            // 128 becomes 32896.
            cfa.at<std::uint16_t>(y, x) = static_cast<std::uint16_t>(pixel[channel] * 257);
        }
    }
    return cfa;
}

// Without a preview the raw image is in IFD0. With one, IFD0 holds the JPEG preview and the raw
// image goes into a SubIFD.
void write_dng(const fs::path& path, const DngContents& dng) {
    {
        // The inner scope closes the file before patch_compression opens it by its path. Otherwise
        // the directories might not be on disk yet.
        const TiffFile tiff = open_for_writing(path);
        const std::uint8_t version[4] = {1, 4, 0, 0};
        const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const float neutral[3] = {1, 1, 1};
        // Tells readers whether IFD0 is the full image (0) or a reduced copy of it.
        TIFFSetField(tiff.get(), TIFFTAG_SUBFILETYPE, dng.preview.empty() ? 0 : FILETYPE_REDUCEDIMAGE);
        TIFFSetField(tiff.get(), TIFFTAG_MAKE, "Sharpsift");
        TIFFSetField(tiff.get(), TIFFTAG_MODEL, "Test Camera");
        // Set in IFD0 only, even when the raw image goes into a SubIFD.
        TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, dng.orientation);
        TIFFSetField(tiff.get(), TIFFTAG_DNGVERSION, version);
        TIFFSetField(tiff.get(), TIFFTAG_UNIQUECAMERAMODEL, "Sharpsift Test Camera");
        TIFFSetField(tiff.get(), TIFFTAG_COLORMATRIX1, 9, identity);
        TIFFSetField(tiff.get(), TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
        if (dng.preview.empty()) {
            write_raw_ifd(tiff.get(), dng);
            TIFFWriteDirectory(tiff.get());
        } else {
            // IFD0: the preview as one strip holding a whole JPEG.
            std::vector<std::uint8_t> jpeg;
            cv::imencode(".jpg", dng.preview, jpeg, {cv::IMWRITE_JPEG_QUALITY, 85});
            toff_t sub_ifd = 0;
            // With a count of 1, libtiff makes the next directory written a child of this one and
            // fills in its offset, so the 0 is a placeholder. The raw directory must therefore be
            // the very next one.
            TIFFSetField(tiff.get(), TIFFTAG_SUBIFD, 1, &sub_ifd);
            TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, dng.preview.cols);
            TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, dng.preview.rows);
            TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
            TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
            TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
            TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
            TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, dng.preview.rows);
            // The data is a finished JPEG already, so it goes in raw; an encoded write would try
            // to compress it again.
            TIFFWriteRawStrip(tiff.get(), 0, jpeg.data(), static_cast<tmsize_t>(jpeg.size()));
            TIFFWriteDirectory(tiff.get());
            // Writing a directory starts an empty new one, so the type has to be set again, now
            // for the full image.
            TIFFSetField(tiff.get(), TIFFTAG_SUBFILETYPE, 0);
            write_raw_ifd(tiff.get(), dng);
            TIFFWriteDirectory(tiff.get());
        }
    }
    // 0 leaves the file as written. Any other value changes the tag alone, and the stored samples
    // stay uncompressed.
    if (dng.claimed_compression != 0) {
        // The width must come from the same matrix write_raw_ifd chose, since the patch finds the
        // raw directory by it.
        patch_compression(path, static_cast<std::uint16_t>(dng.linear.empty() ? dng.cfa.cols : dng.linear.cols),
                          dng.claimed_compression);
    }
}

// Each page gets its own directory. Pages must have three channels in BGR order.
void write_tiff(const fs::path& path, const std::vector<cv::Mat>& pages, int orientation) {
    const TiffFile tiff = open_for_writing(path);
    bool first = true;
    for (const cv::Mat& page : pages) {
        cv::Mat rgb;
        cv::cvtColor(page, rgb, cv::COLOR_BGR2RGB);
        TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, rgb.cols);
        TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, rgb.rows);
        // elemSize1 is the bytes of one channel, so 8-bit pages give 8 and 16-bit pages give 16.
        TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, static_cast<int>(rgb.elemSize1() * 8));
        TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, rgb.rows);
        // Only the first page carries the requested orientation, and the others are marked
        // upright.
        TIFFSetField(tiff.get(), TIFFTAG_ORIENTATION, first ? orientation : 1);
        for (int y = 0; y < rgb.rows; ++y) TIFFWriteScanline(tiff.get(), rgb.ptr(y), static_cast<std::uint32_t>(y), 0);
        TIFFWriteDirectory(tiff.get());
        first = false;
    }
}

void write_tiff_header_only(const fs::path& path, std::uint32_t width, std::uint32_t height, bool big_endian) {
    const TiffFile tiff = open_for_writing(path, big_endian);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // Makes the whole claimed image a single strip, so strip 0 is the only one the directory
    // lists.
    TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, height);
    std::uint8_t data[64] = {};
    // A raw write takes the bytes as given, which allows a strip far shorter than the tags imply.
    TIFFWriteRawStrip(tiff.get(), 0, data, sizeof data);
    TIFFWriteDirectory(tiff.get());
}

// Describes an image cut into many strips or tiles but stores data for the first piece only. 10000
// x 10000 in tiles of 256 x 256 makes 40 x 40 = 1600 tiles. piece_width is ignored for strips.
void write_tiff_pieces_only(const fs::path& path, std::uint32_t width, std::uint32_t height, std::uint32_t piece_width,
                            std::uint32_t piece_height, bool strips) {
    const TiffFile tiff = open_for_writing(path, false);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff.get(), TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 4);
    // RGB accounts for three of the four samples, so the fourth must be declared: here as alpha
    // already multiplied into the colours.
    const std::uint16_t extra[] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(tiff.get(), TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    std::uint8_t data[64] = {};
    if (strips) {
        TIFFSetField(tiff.get(), TIFFTAG_ROWSPERSTRIP, piece_height);
        TIFFWriteRawStrip(tiff.get(), 0, data, sizeof data);
    } else {
        // TIFF requires tile sides to be multiples of 16.
        TIFFSetField(tiff.get(), TIFFTAG_TILEWIDTH, piece_width);
        TIFFSetField(tiff.get(), TIFFTAG_TILELENGTH, piece_height);
        TIFFWriteRawTile(tiff.get(), 0, data, sizeof data);
    }
    TIFFWriteDirectory(tiff.get());
}

std::vector<std::uint8_t> heif_claiming(std::vector<std::uint8_t> heif, std::uint32_t width, std::uint32_t height) {
    // An 'ispe' box: size (4), "ispe", version and flags (4), width (4), height (4), big-endian.
    const char name[] = {'i', 's', 'p', 'e'};
    const auto at = std::search(heif.begin(), heif.end(), std::begin(name), std::end(name));
    // From the name onwards 16 bytes are needed: name, version and flags, width and height, 4
    // bytes each. Only the first such box is changed.
    if (at == heif.end() || heif.end() - at < 16) throw std::invalid_argument("heif_claiming: no ispe box");
    // The match points at the name, so 8 more bytes skip the name and the version and flags and
    // land on the width.
    const auto offset = static_cast<std::size_t>(at - heif.begin()) + 8;
    for (int i = 0; i < 4; ++i) {
        // Highest byte first: 4000 becomes 00 00 0F A0.
        heif[offset + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        heif[offset + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    return heif;
}

std::vector<std::uint8_t> webp_with_exif_orientation(const cv::Mat& bgr, int orientation) {
    std::vector<std::uint8_t> webp;
    cv::imencode(".webp", bgr, webp, {cv::IMWRITE_WEBP_QUALITY, 101});  // above 100: lossless
    // The same one-entry TIFF block as in with_exif_orientation, but without the "Exif" header
    // that a JPEG segment puts in front.
    const std::uint8_t exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0,                                     // TIFF header
                                 1, 0,                                                            // one entry
                                 0x12, 0x01, 3, 0, 1, 0, 0, 0, static_cast<std::uint8_t>(orientation), 0, 0, 0,
                                 0, 0, 0, 0};
    const WebPData image{webp.data(), webp.size()};
    const WebPData exif_data{exif, sizeof exif};
    // The 1 makes the mux copy the image, and the deleter frees the mux on the throwing path as
    // well.
    const std::unique_ptr<WebPMux, void (*)(WebPMux*)> mux(WebPMuxCreate(&image, 1), WebPMuxDelete);
    WebPData out{};
    // The order matters: a null mux must not be used, and the chunk has to be in place before the
    // file is assembled.
    if (!mux || WebPMuxSetChunk(mux.get(), "EXIF", &exif_data, 1) != WEBP_MUX_OK ||
        WebPMuxAssemble(mux.get(), &out) != WEBP_MUX_OK) {
        throw std::runtime_error("cannot add an EXIF chunk to a WebP");
    }
    // Copied out first, because the assembled buffer belongs to the WebP library and is freed on
    // the next line.
    std::vector<std::uint8_t> bytes(out.bytes, out.bytes + out.size);
    WebPDataClear(&out);
    return bytes;
}

namespace {

// Only the context is freed automatically; encoders, images, handles and options are released by
// hand in the functions below.
struct HeifContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};

// libheif calls this with the finished file. user_data is the vector handed to heif_context_write,
// and the bytes are copied because data belongs to libheif.
heif_error write_to_vector(heif_context*, const void* data, size_t size, void* user_data) {
    auto& out = *static_cast<std::vector<std::uint8_t>*>(user_data);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.assign(bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

}  // namespace

// A missing HEVC encoder gives nullopt and a reason in why_not, so that a test can tell it from a
// failed encode, which throws.
std::optional<std::vector<std::uint8_t>> encode_heic(const cv::Mat& bgr, int orientation, std::string& why_not,
                                                     const std::vector<std::uint8_t>& exif) {
    const std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    heif_encoder* encoder = nullptr;
    const heif_error found = heif_context_get_encoder_for_format(context.get(), heif_compression_HEVC, &encoder);
    if (found.code != heif_error_Ok || encoder == nullptr) {
        why_not = std::string("this machine's libheif has no HEVC encoder: ") + found.message;
        return std::nullopt;
    }
    heif_encoder_set_lossy_quality(encoder, 90);
    heif_image* image = nullptr;
    heif_image_create(bgr.cols, bgr.rows, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, bgr.cols, bgr.rows, 8);
    int stride = 0;
    // Rows may be padded beyond 3 * cols bytes, so the stride has to be passed on to the matrix.
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Wraps libheif's memory without owning it. cvtColor writes straight into it only because size
    // and type already match, which needs an 8-bit bgr; otherwise it would allocate a new matrix
    // and leave the image unfilled.
    cv::Mat rgb(bgr.rows, bgr.cols, CV_8UC3, plane, static_cast<std::size_t>(stride));
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    heif_encoding_options* options = heif_encoding_options_alloc();
    // libheif numbers its orientations 1 to 8 as EXIF does, so the value can be cast.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    heif_image_handle* handle = nullptr;
    const heif_error encoded = heif_context_encode_image(context.get(), image, encoder, options, &handle);
    // These three are released before the result is checked, so that a failed encode doesn't leak
    // them.
    heif_encoding_options_free(options);
    heif_image_release(image);
    heif_encoder_release(encoder);
    if (encoded.code != heif_error_Ok) throw std::runtime_error(std::string("cannot encode HEIC: ") + encoded.message);
    if (!exif.empty()) {
        // libheif finds the TIFF header in the block and stores the offset to it in front.
        const heif_error added = heif_context_add_exif_metadata(context.get(), handle, exif.data(), static_cast<int>(exif.size()));
        if (added.code != heif_error_Ok) throw std::runtime_error(std::string("cannot add EXIF to HEIC: ") + added.message);
    }
    heif_image_handle_release(handle);
    std::vector<std::uint8_t> bytes;
    // The 1 is the version of the writer structure, and the function is called during
    // heif_context_write.
    heif_writer writer{1, write_to_vector};
    const heif_error written = heif_context_write(context.get(), &writer, &bytes);
    if (written.code != heif_error_Ok) throw std::runtime_error(std::string("cannot write HEIC: ") + written.message);
    return bytes;
}

cv::Mat heif_untransformed_grey(const std::vector<std::uint8_t>& heif) {
    const std::unique_ptr<heif_context, HeifContextFree> context(heif_context_alloc());
    // libheif keeps pointing into heif, so that vector must stay unchanged as long as the context
    // lives.
    heif_context_read_from_memory_without_copy(context.get(), heif.data(), heif.size(), nullptr);
    heif_image_handle* handle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &handle).code != heif_error_Ok) {
        throw std::runtime_error("not a HEIF");
    }
    heif_decoding_options* options = heif_decoding_options_alloc();
    // Rotations and mirrorings recorded in the file are left out, so the result has the size and
    // layout of the stored pixels.
    options->ignore_transformations = 1;
    heif_image* image = nullptr;
    const heif_error decoded = heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options);
    heif_decoding_options_free(options);
    heif_image_handle_release(handle);
    if (decoded.code != heif_error_Ok) throw std::runtime_error(std::string("cannot decode: ") + decoded.message);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    // Borrows the decoded plane. The const_cast is there because cv::Mat takes a non-const
    // pointer; the pixels are only read.
    const cv::Mat rgb(heif_image_get_height(image, heif_channel_interleaved),
                      heif_image_get_width(image, heif_channel_interleaved), CV_8UC3,
                      const_cast<std::uint8_t*>(plane), static_cast<std::size_t>(stride));
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    // Only after the conversion, because rgb points into this image while grey has memory of its
    // own.
    heif_image_release(image);
    return grey;
}

}  // namespace sharpsift::test
