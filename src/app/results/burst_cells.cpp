// The "Burst" column's cells and each row's small picture.
#include "app/results/burst_cells.hpp"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <limits>
#include <tuple>

namespace sharpsift::gui {

QString burst_text(const BurstPlace& place) {
    if (!place.in_burst()) return place.complete ? QString() : QStringLiteral("?");
    QString text = QStringLiteral("%1 · %2/%3").arg(place.burst).arg(place.frame).arg(place.size);
    if (place.sharpest) text += QStringLiteral(" ★");
    if (!place.complete) text += QStringLiteral(" ?");  // frames may still be missing
    return text;
}

QString burst_tooltip(const BurstPlace& place) {
    if (!place.in_burst()) {
        if (place.complete) return {};
        return QStringLiteral("no frame taken with it scored so far: it may still turn out to be part of a burst");
    }
    // Tested before `sharpest`, so an incomplete burst is never described as having a sharpest
    // frame here.
    if (!place.complete) {
        return QStringLiteral("frame %1 of the %2 scored so far: the burst may still miss frames, so none is starred "
                              "and the burst rule waits")
            .arg(place.frame)
            .arg(place.size);
    }
    if (place.sharpest) return QStringLiteral("sharpest of %1 frames").arg(place.size);
    return QStringLiteral("frame %1 of %2; C compares it with the sharpest").arg(place.frame).arg(place.size);
}

QString burst_spoken(const BurstPlace& place) {
    if (!place.in_burst()) {
        return place.complete ? QStringLiteral("single shot") : QStringLiteral("single shot so far, may be part of a burst");
    }
    if (!place.complete) {
        return QStringLiteral("burst %1, frame %2 of the %3 scored so far, may miss frames")
            .arg(place.burst)
            .arg(place.frame)
            .arg(place.size);
    }
    // %4 follows %3 directly, so a frame that isn't the sharpest ends at the burst's size with no
    // stray comma or space.
    return QStringLiteral("burst %1, frame %2 of %3%4")
        .arg(place.burst)
        .arg(place.frame)
        .arg(place.size)
        .arg(place.sharpest ? QStringLiteral(", sharpest") : QString());
}

// Compares (burst, frame, name) from left to right. Burst number 0 is replaced by the largest int,
// which puts those rows last: (2, 1, "b") comes before (2, 3, "a"), and both before a row of burst
// 0. Identical keys give false both ways, as a sort requires.
bool burst_order(const BurstPlace& a, const std::string& a_name, const BurstPlace& b, const std::string& b_name) {
    static constexpr int NOT_IN_BURST = std::numeric_limits<int>::max();
    const auto key = [](const BurstPlace& place, const std::string& name) {
        // The tuple refers to the name instead of copying it, which is fine as long as it lives no
        // longer than the comparison.
        return std::tuple<int, int, const std::string&>(place.burst == 0 ? NOT_IN_BURST : place.burst, place.frame, name);
    };
    return key(a, a_name) < key(b, b_name);
}

QImage row_picture(const Thumbnail& thumbnail, QSize box) {
    // The code below reads width x height grey bytes straight from the vector, so a shorter one is
    // turned away: 160 x 120 needs 19200. The width is widened before multiplying, so the product
    // isn't computed in int.
    if (thumbnail.empty() || thumbnail.grey.size() < static_cast<std::size_t>(thumbnail.width) * thumbnail.height) return {};
    QImage picture;
    if (thumbnail.has_colour()) {
        // The grey levels as luma, the quarter-size chroma brought up to them (Thumbnail).
        const cv::Mat luma(thumbnail.height, thumbnail.width, CV_8UC1, const_cast<std::uint8_t*>(thumbnail.grey.data()));
        const cv::Size half(thumbnail.chroma_width(), thumbnail.chroma_height());
        // `chroma` holds two planes one after the other, Cr first. For 80 x 60 chroma samples each
        // plane is 4800 bytes, so Cb starts at byte 4800.
        const std::size_t plane = static_cast<std::size_t>(half.width) * static_cast<std::size_t>(half.height);
        const cv::Mat cr(half, CV_8UC1, const_cast<std::uint8_t*>(thumbnail.chroma.data()));
        const cv::Mat cb(half, CV_8UC1, const_cast<std::uint8_t*>(thumbnail.chroma.data() + plane));
        cv::Mat planes[3] = {luma, {}, {}};
        // merge needs planes of equal size, so both chroma planes are enlarged to the luma's size.
        // Their order, Y then Cr then Cb, is the one COLOR_YCrCb2RGB expects.
        cv::resize(cr, planes[1], luma.size(), 0, 0, cv::INTER_LINEAR);
        cv::resize(cb, planes[2], luma.size(), 0, 0, cv::INTER_LINEAR);
        cv::Mat ycrcb;
        cv::merge(planes, 3, ycrcb);
        cv::Mat rgb;
        cv::cvtColor(ycrcb, rgb, cv::COLOR_YCrCb2RGB);
        // The QImage only borrows `rgb`'s buffer, which is gone at the end of this block; copy()
        // gives the picture its own pixels.
        picture = QImage(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888).copy();
    } else {
        // The row length is given because QImage otherwise assumes rows padded to a multiple of
        // four bytes: rows 53 wide would be read as 56.
        picture = QImage(thumbnail.grey.data(), thumbnail.width, thumbnail.height, thumbnail.width, QImage::Format_Grayscale8)
                      .copy();
    }
    // A thumbnail that already fits is not enlarged. A 160 x 120 one in a 54 x 36 box comes out as
    // 48 x 36.
    if (thumbnail.width <= box.width() && thumbnail.height <= box.height()) return picture;
    return picture.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace sharpsift::gui
