// Tests of the count line's offer of the focus metric: a folder of camera-size photos that a
// whole-frame metric calls mostly blurry is offered "Score again with focus", in one click.
#include "app/results/image_table.hpp"
#include "app/window/widgets.hpp"
#include "engine/metrics/lib.hpp"
#include "support/fixtures.hpp"
#include "support/window_fixture.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace sharpsift::gui {
namespace {

class WindowFocusOffer : public WindowTest {
protected:
    QPushButton* offer() const { return ui.results()->focus_offer_button; }
    QString count() const { return ui.count_line()->text(); }
};

// Four sharp 3000 x 2000 frames (crisp shapes, much flat area): laplacian's whole-frame average
// puts every one below 600; focus, at 100 %, above its threshold.
TEST_F(WindowFocusOffer, CameraSizePhotosBelowLaplacianAreOfferedFocusInOneClick) {
    for (int i = 0; i < 4; ++i) {
        cv::Mat bgr;
        cv::cvtColor(test::shapes_grey(2000, 3000, 40 + static_cast<std::uint32_t>(i), 200, 0.05), bgr, cv::COLOR_GRAY2BGR);
        test::write_image(input / test::numbered("frame", i, ".png"), bgr);
    }
    // A small export beside them changes nothing: most of the folder is still of camera size.
    test::write_image(input / "export.png", test::shapes_grey(400, 600, 9, 40, 0.1));
    show_at({1200, 800});
    choose_algorithm(0);  // laplacian, its recommended threshold
    ASSERT_EQ(ui.algorithm_field()->var.get(), "laplacian");
    type_path(ui.input_field(), input.path());
    type_path(ui.output_field(), output.path());
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    for (const ImageRecord& record : ui.results()->images()) {
        if (record.image_name != "export.png") {
            ASSERT_LT(record.blurriness, LAPLACIAN_DEFAULT_THRESHOLD) << record.image_name;
        }
    }

    // The count line says why, and the button says what it does, to the eye and to a screen reader.
    EXPECT_TRUE(count().startsWith("4 of 4 camera-size photos are below the threshold: laplacian averages over the "
                                   "whole frame, focus judges each photo at 100 %. 5 of 5 images below the threshold"))
        << count().toStdString();
    ASSERT_TRUE(offer()->isVisible());
    EXPECT_EQ(offer()->text(), "Score again with focus");
    EXPECT_EQ(offer()->accessibleName(), offer()->text());
    QAccessibleInterface* read = QAccessible::queryAccessibleInterface(offer());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->text(QAccessible::Name), "Score again with focus");
    EXPECT_TRUE(std::filesystem::is_empty(output.path()));

    // One click: focus chosen, with its own threshold, the folder scored again; nothing moved.
    offer()->click();
    ASSERT_TRUE(wait_for_done(2));
    EXPECT_EQ(ui.algorithm_field()->var.get(), "focus");
    EXPECT_EQ(ui.algorithm_field()->option_menu->currentText(), "focus");
    EXPECT_EQ(ui.threshold_field()->var.get(), FOCUS_DEFAULT_THRESHOLD);
    EXPECT_EQ(ui.results()->scored_by(), Algorithm::focus);
    ASSERT_EQ(ui.results()->images().size(), 5u);
    for (const ImageRecord& record : ui.results()->images()) {
        if (record.image_name != "export.png") {
            EXPECT_GE(record.blurriness, FOCUS_DEFAULT_THRESHOLD) << record.image_name;
        }
    }
    EXPECT_FALSE(offer()->isVisible());
    EXPECT_FALSE(count().contains("camera-size")) << count().toStdString();
    EXPECT_TRUE(std::filesystem::is_empty(output.path()));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::filesystem::exists(input / test::numbered("frame", i, ".png")));
    EXPECT_EQ(failures.str(), "");
}

// Small pictures below the threshold, or camera-size ones mostly above it: nothing is offered.
TEST_F(WindowFocusOffer, NoOfferForSmallPicturesOrMostlySharpScores) {
    for (int i = 0; i < 4; ++i) {
        test::write_image(input / test::numbered("small", i, ".png"), test::shapes_grey(800, 1200, 50 + static_cast<std::uint32_t>(i), 60, 0.1));
    }
    show_at({1200, 800});
    choose_algorithm(0);
    type_path(ui.input_field(), input.path());
    type_path(ui.output_field(), output.path());
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done());
    ASSERT_EQ(ui.results()->images().size(), 4u);
    for (const ImageRecord& record : ui.results()->images()) ASSERT_LT(record.blurriness, LAPLACIAN_DEFAULT_THRESHOLD);
    EXPECT_FALSE(offer()->isVisible());
    EXPECT_FALSE(count().contains("camera-size")) << count().toStdString();

    // The same pictures at camera size: offered at 600, where all are below; not at a threshold
    // that leaves them all above it, as the threshold moves.
    for (int i = 0; i < 4; ++i) {
        cv::Mat big;
        cv::resize(test::shapes_grey(800, 1200, 50 + static_cast<std::uint32_t>(i), 60, 0.1), big, {3600, 2400});
        test::write_image(input / test::numbered("small", i, ".png"), big);
    }
    ui.load_button()->click();
    ASSERT_TRUE(wait_for_done(2));
    EXPECT_TRUE(offer()->isVisible()) << count().toStdString();
    double lowest = 1e300;
    for (const ImageRecord& record : ui.results()->images()) lowest = std::min(lowest, record.blurriness);
    type(ui.threshold_field()->entry, QString::number(static_cast<int>(std::floor(lowest))));
    EXPECT_FALSE(offer()->isVisible()) << count().toStdString();
    type(ui.threshold_field()->entry, "600");
    EXPECT_TRUE(offer()->isVisible()) << count().toStdString();
    EXPECT_EQ(failures.str(), "");
}

}  // namespace
}  // namespace sharpsift::gui
