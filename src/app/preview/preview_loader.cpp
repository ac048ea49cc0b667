// PreviewLoader: decoding and analysing the full-size picture off the user-interface thread.
#include "app/preview/preview_loader.hpp"

#include "app/preview/picture_fit.hpp"
#include "engine/cancellation.hpp"
#include "engine/decode/image_file.hpp"
#include "engine/picture_region.hpp"
#include "engine/platform/platform.hpp"
#include "engine/run/scoring_slots.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace sharpsift::gui {

namespace {

// The grey picture the focus map is computed from, pixel for pixel the shown one. QImage's 32-bit
// formats hold each pixel as 0xAARRGGBB, which is B, G, R, A in memory on little-endian machines.
cv::Mat grey_of(const QImage& image) {
    const cv::Mat bgra(image.height(), image.width(), CV_8UC4, const_cast<uchar*>(image.constBits()),
                       static_cast<std::size_t>(image.bytesPerLine()));
    cv::Mat grey;
    cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
    return grey;
}

// The picture at `path` through the engine's reader, in colour, upright, as 32-bit RGB; with
// `min_long_side` > 0 possibly reduced, but not below that long side. Throws std::runtime_error
// with the reader's reason, or when decoding would take more than the memory budget.
QImage read_picture(const std::filesystem::path& path, int min_long_side, const std::stop_token& stop) {
    ImageFileReader reader;
    const OpenedImage opened = reader.open(path, min_long_side);
    // The reader's own decoding, plus the whole file and the colour picture twice (BGR, then
    // 32-bit), which the colour path may take besides, and a RAW's full-size development.
    const std::uint64_t needed =
        opened.decode_bytes + opened.colour_extra_bytes + opened.file_bytes + 7 * opened.width * opened.height;
    if (const std::size_t budget = default_memory_budget(); needed > budget) {
        throw std::runtime_error("too large to show: decoding it takes " + std::to_string(needed >> 20) +
                                 " MiB, more than the " + std::to_string(budget >> 20) + " MiB set aside for decoding");
    }
    const cv::Mat& bgr = reader.decode_colour(stop);
    // A copy: the reader's buffer goes with it.
    return QImage(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step), QImage::Format_BGR888)
        .convertToFormat(QImage::Format_RGB32);
}

}  // namespace

QRect deciding_rect(const LoadedPicture& picture, const std::optional<DecidingRegion>& decided) {
    if (decided) {
        const PixelRect r = region_in(*decided, picture.image.width(), picture.image.height());
        return {r.x, r.y, r.width, r.height};
    }
    if (picture.focus.sharpest < 0) return {};
    const cv::Rect tile = picture.focus.tile_rect(picture.focus.sharpest);
    return {tile.x, tile.y, tile.width, tile.height};
}

PreviewLoader::PreviewLoader(Ready ready, Kind kind)
    : ready_(std::move(ready)), kind_(kind), worker_([this] { run(); }) {}

PreviewLoader::~PreviewLoader() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++latest_;  // whatever is being decoded is superseded
        current_stop_.request_stop();
    }
    wake_.notify_all();
    worker_.join();
}

std::uint64_t PreviewLoader::request(const std::filesystem::path& path, QSize box) {
    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        number = ++latest_;
        pending_path_ = path;
        pending_box_ = box;
        current_stop_.request_stop();
    }
    wake_.notify_all();
    return number;
}

void PreviewLoader::cancel() {
    std::lock_guard lock(mutex_);
    ++latest_;
    pending_path_.reset();
    current_stop_.request_stop();
}

std::uint64_t PreviewLoader::latest_request() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::optional<LoadedPicture> PreviewLoader::take_latest() {
    const std::uint64_t latest = latest_request();
    std::optional<LoadedPicture> newest;
    for (LoadedPicture& picture : results_.take_all()) {
        if (picture.request == latest) newest = std::move(picture);
    }
    return newest;
}

bool PreviewLoader::superseded(std::uint64_t request) {
    std::lock_guard lock(mutex_);
    return request != latest_;
}

LoadedPicture PreviewLoader::decode(const std::filesystem::path& path, const std::stop_token& stop) {
    LoadedPicture picture;
    picture.path = path;
    try {
        picture.image = read_picture(path, 0, stop);
    } catch (const std::runtime_error& e) {
        picture.error = e.what();
    }
    return picture;
}

LoadedPicture PreviewLoader::fit(const std::filesystem::path& path, QSize box, const std::stop_token& stop) {
    LoadedPicture picture;
    picture.path = path;
    try {
        if (box.width() <= PICTURE_MARGIN || box.height() <= PICTURE_MARGIN) {
            throw std::runtime_error("the preview area is too small to show a picture");
        }
        const QImage whole = read_picture(path, std::max(box.width(), box.height()), stop);
        const QSize shown = fit_picture(whole.size(), box);
        picture.image = shown == whole.size() ? whole
                                              : whole.scaled(shown, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    } catch (const std::runtime_error& e) {
        picture.error = e.what();
    }
    return picture;
}

void PreviewLoader::analyse(LoadedPicture& picture) {
    if (picture.image.isNull()) return;
    const bool large = picture.image.width() > LoadedPicture::OVERVIEW_SIDE ||
                       picture.image.height() > LoadedPicture::OVERVIEW_SIDE;
    picture.overview = large ? picture.image.scaled(LoadedPicture::OVERVIEW_SIDE, LoadedPicture::OVERVIEW_SIDE,
                                                    Qt::KeepAspectRatio, Qt::SmoothTransformation)
                             : picture.image;
    picture.focus = focus_map(grey_of(picture.image));
}

LoadedPicture PreviewLoader::load(const std::filesystem::path& path) {
    LoadedPicture picture = decode(path);
    analyse(picture);
    return picture;
}

void PreviewLoader::run() {
    for (;;) {
        std::filesystem::path path;
        QSize box;
        std::uint64_t request = 0;
        std::stop_token stop;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_path_.has_value(); });
            if (stopping_) return;
            path = std::move(*pending_path_);
            pending_path_.reset();
            box = pending_box_;
            request = latest_;
            current_stop_ = std::stop_source();
            stop = current_stop_.get_token();
        }
        LoadedPicture picture;
        try {
            if (kind_ == Kind::fitted) {
                picture = fit(path, box, stop);
            } else {
                picture = decode(path, stop);
                if (superseded(request)) {  // a newer selection came in meanwhile
                    picture = LoadedPicture{};
                    let_go_if_idle();
                    continue;
                }
                analyse(picture);
            }
        } catch (const Cancelled&) {
            let_go_if_idle();  // superseded while it was read
            continue;
        } catch (const std::exception& e) {
            picture = LoadedPicture{};
            picture.path = path;
            picture.error = e.what();
        }
        picture.request = request;
        if (superseded(request)) {
            picture = LoadedPicture{};
            let_go_if_idle();
            continue;
        }
        results_.push(std::move(picture));
        if (ready_) ready_();
    }
}

void PreviewLoader::let_go_if_idle() {
    {
        std::lock_guard lock(mutex_);
        if (pending_path_ || stopping_) return;  // the next picture will take the memory again
    }
    // A dropped picture's memory was freed on this thread, into its allocator arena, after the
    // owner had let go of everything it held (a closed 100 % view): give it back.
    platform::release_free_memory();
}

}  // namespace sharpsift::gui
