// PreviewLoader: decoding and analysing the full-size picture off the user-interface thread.
#include "app/preview_loader.hpp"

#include "app/qt_paths.hpp"
#include "engine/decode/image_file.hpp"

#include <QImageReader>

#include <opencv2/imgproc.hpp>

#include <exception>
#include <utility>

namespace sharpsift::gui {

namespace {

// The grey picture the focus map is computed from, pixel for pixel the shown one. QImage's 32-bit
// formats hold each pixel as 0xAARRGGBB, which is B, G, R, A in memory on little-endian machines.
cv::Mat grey_of(const QImage& image) {
    // Wraps the image's own pixels without copying them, so `image` must outlive `bgra`. The row
    // length comes from bytesPerLine rather than from the width, and the cast only satisfies
    // cv::Mat's constructor: the pixels are read, not written.
    const cv::Mat bgra(image.height(), image.width(), CV_8UC4, const_cast<uchar*>(image.constBits()),
                       static_cast<std::size_t>(image.bytesPerLine()));
    cv::Mat grey;
    // The alpha channel plays no part in the grey level, and `grey` gets a buffer of its own, so
    // the result doesn't depend on the QImage.
    cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
    return grey;
}

}  // namespace

PreviewLoader::PreviewLoader(Ready ready) : ready_(std::move(ready)), worker_([this] { run(); }) {}

PreviewLoader::~PreviewLoader() {
    {
        // Both changes are made under the mutex the worker holds while it tests its wait
        // condition, so the wake-up below can't fall between that test and its sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        ++latest_;  // whatever is being decoded is superseded
    }
    wake_.notify_all();
    // `ready_` may still be called until this returns, so it must never wait for the thread that
    // destroys the loader.
    worker_.join();
}

std::uint64_t PreviewLoader::request(const std::filesystem::path& path) {
    std::uint64_t number = 0;
    {
        // Number and path change together under one lock, so the worker can't pair a path with
        // another request's number. If requests 1 and 2 both arrive before it wakes, it finds only
        // the path of 2 and `latest_` at 2.
        std::lock_guard lock(mutex_);
        number = ++latest_;
        pending_path_ = path;
    }
    wake_.notify_all();
    return number;
}

void PreviewLoader::cancel() {
    std::lock_guard lock(mutex_);
    // The number used up here belongs to no picture, so take_latest finds nothing until the next
    // request is done. The worker needs no wake-up, as there is nothing to start.
    ++latest_;
    pending_path_.reset();
}

std::uint64_t PreviewLoader::latest_request() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

std::optional<LoadedPicture> PreviewLoader::take_latest() {
    const std::uint64_t latest = latest_request();
    std::optional<LoadedPicture> newest;
    // Empties the queue whatever it holds: with results 4 and 5 waiting and 5 the latest number, 4
    // is discarded and 5 returned.
    for (LoadedPicture& picture : results_.take_all()) {
        if (picture.request == latest) newest = std::move(picture);
    }
    return newest;
}

// The answer may be out of date as soon as the lock is released; take_latest compares the numbers
// again, so a late result is still dropped.
bool PreviewLoader::superseded(std::uint64_t request) {
    std::lock_guard lock(mutex_);
    return request != latest_;
}

LoadedPicture PreviewLoader::decode(const std::filesystem::path& path) {
    LoadedPicture picture;
    picture.path = path;
    QImageReader reader(to_qstring(path));
    reader.setAutoTransform(true);
    QImage image;
    // Other failures, such as a file that can't be opened, go to read() below, which returns a
    // null image and leaves the reason in the reader.
    if (!reader.canRead() && reader.error() == QImageReader::UnsupportedFormatError) {
        // A format Qt has no reader for (RAW, HEIF, ...): the engine decodes it, as the preview does.
        ImageFileReader engine_reader;
        const cv::Mat& bgr = engine_reader.read_colour(path);
        image = QImage(bgr.data, bgr.cols, bgr.rows, static_cast<qsizetype>(bgr.step), QImage::Format_BGR888)
                    .convertToFormat(QImage::Format_RGB32);  // a copy: the reader's buffer goes
    } else {
        image = reader.read();
    }
    if (image.isNull()) {
        picture.error = reader.errorString().toStdString();
        return picture;
    }
    // Four bytes per pixel in either case, which grey_of relies on.
    picture.image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied
                                                                  : QImage::Format_RGB32);
    return picture;
}

void PreviewLoader::analyse(LoadedPicture& picture) {
    if (picture.image.isNull()) return;
    const bool large = picture.image.width() > LoadedPicture::OVERVIEW_SIDE ||
                       picture.image.height() > LoadedPicture::OVERVIEW_SIDE;
    // One side over the limit is enough: 6000 x 4000 becomes about 2048 x 1365. A smaller picture
    // shares its pixels with the overview instead of being copied.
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
        std::uint64_t request = 0;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || pending_path_.has_value(); });
            if (stopping_) return;
            path = std::move(*pending_path_);
            // A moved-from optional still holds a value, so without the reset the worker would
            // take the same request again.
            pending_path_.reset();
            request = latest_;
        }
        LoadedPicture picture;
        try {
            picture = decode(path);
            if (superseded(request)) continue;  // a newer selection came in meanwhile
            analyse(picture);
        } catch (const std::exception& e) {
            // Drops whatever was filled in before the exception, so a failed result carries only
            // its path and error.
            picture = LoadedPicture{};
            picture.path = path;
            picture.error = e.what();
        }
        // Set last, because decode returns a picture numbered 0 and the error branch starts a new
        // one.
        picture.request = request;
        if (superseded(request)) continue;
        // Pushed before `ready_` is called, so the owner finds the result when the notice arrives.
        results_.push(std::move(picture));
        if (ready_) ready_();
    }
}

}  // namespace sharpsift::gui
