// What the results table shows of bursts: the "Burst" column's text and tooltip, its sort order,
// and each row's small picture. Free functions, no state: the user-interface thread.
#pragma once

#include "engine/files/bursts.hpp"
#include "engine/image_record.hpp"

#include <QImage>
#include <QSize>
#include <QString>

namespace sharpsift::gui {

// The size each row's small picture is fitted into.
inline constexpr QSize ROW_PICTURE_SIZE(54, 36);

// "3 · 2/5" (burst 3, frame 2 of 5), with " ★" after it for the burst's sharpest frame and " ?"
// after a burst that may still miss frames; empty for a single shot ("?" while it may yet turn out
// to be a burst's frame).
QString burst_text(const BurstPlace& place);

// "sharpest of 5 frames", or "frame 2 of 5; C compares it with the sharpest", or why a burst that
// may still miss frames stars nothing; empty for a single shot that is one for good.
QString burst_tooltip(const BurstPlace& place);

// What assistive technology reads for the cell: "burst 3, frame 2 of 5, sharpest", "burst 3, frame
// 2 of the 4 scored so far, may miss frames", "single shot".
QString burst_spoken(const BurstPlace& place);

// The order of the "Burst" column: bursts by number, each one's frames in capture order, then the
// single shots; `a_name` and `b_name` order what is equal otherwise.
bool burst_order(const BurstPlace& a, const std::string& a_name, const BurstPlace& b, const std::string& b_name);

// The record's thumbnail fitted into `box` (a null image when the record has none).
QImage row_picture(const Thumbnail& thumbnail, QSize box = ROW_PICTURE_SIZE);

}  // namespace sharpsift::gui
