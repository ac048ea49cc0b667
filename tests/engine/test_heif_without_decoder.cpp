// A HEIC on a system whose libheif has no HEVC decoder (libheif built without libde265, as on
// some distributions). This machine's libheif has one, so the test registers a decoder for HEVC
// that outranks it and answers as libheif does when it has none: "Unsupported codec". The
// registration is global to the process, hence this test's own executable.
#include "support/fixtures.hpp"
#include "support/format_fixtures.hpp"
#include "engine/decode/image_file.hpp"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>

#include <string>

namespace sharpsift {
namespace {

heif_error no_decoder(void**) {
    return {heif_error_Unsupported_feature, heif_suberror_Unsupported_codec, "Unsupported codec"};
}

const heif_decoder_plugin NO_HEVC_DECODER = [] {
    heif_decoder_plugin plugin{};
    plugin.plugin_api_version = 1;
    plugin.get_plugin_name = [] { return "no HEVC decoder"; };
    plugin.does_support_format = [](heif_compression_format format) { return format == heif_compression_HEVC ? 1000 : 0; };
    plugin.new_decoder = no_decoder;
    plugin.free_decoder = [](void*) {};
    plugin.push_data = [](void*, const void*, size_t) { return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""}; };
    plugin.decode_image = [](void*, heif_image**) { return no_decoder(nullptr); };
    return plugin;
}();

TEST(HeifWithoutDecoder, IsOneReadableError) {
    test::TempDir dir("heif-codec");
    std::string why_not;
    const auto heic = test::encode_heic(test::noise_colour(64, 64, 1), 1, why_not);
    if (!heic) GTEST_SKIP() << why_not;
    test::write_bytes(dir / "IMG_0001.HEIC", *heic);
    ASSERT_EQ(heif_register_decoder_plugin(&NO_HEVC_DECODER).code, heif_error_Ok);

    ImageFileReader reader;
    try {
        reader.read_grey(dir / "IMG_0001.HEIC");
        FAIL() << "decoded without a decoder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("no decoder for its codec is installed"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace sharpsift
