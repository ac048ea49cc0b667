// Reads a photo's capture time from its EXIF block with libexif.
#include "engine/decode/capture_time.hpp"

#include <libexif/exif-data.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace sharpsift {
namespace {

// Lets a unique_ptr give up the reference that exif_data_new returns, so each return path of
// exif_capture_time_ms releases it.
struct ExifDataFree {
    void operator()(ExifData* data) const { exif_data_unref(data); }
};

// The tag's value as text ("" when it is missing or not ASCII).
std::string ascii_tag(ExifData* data, ExifIfd ifd, ExifTag tag) {
    ExifEntry* entry = exif_content_get_entry(data->ifd[ifd], tag);
    if (entry == nullptr || entry->format != EXIF_FORMAT_ASCII || entry->data == nullptr) return {};
    // The entry's size bounds the copy, since the stored bytes need not end in a NUL; anything
    // from the first NUL on is then cut off.
    std::string text(reinterpret_cast<const char*>(entry->data), entry->size);
    if (const auto end = text.find('\0'); end != std::string::npos) text.resize(end);
    return text;
}

// "YYYY:MM:DD HH:MM:SS" (the separators as EXIF writes them; some writers use '-' in the date).
std::optional<std::int64_t> parse_date_time(const std::string& text, int millisecond) {
    // number() does no bounds check of its own: this length keeps its highest index, 18, inside
    // the text. An empty tag ends here too.
    if (text.size() < 19) return std::nullopt;
    const auto number = [&text](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    // The separator positions 4, 7, 10, 13 and 16 are skipped unchecked, which is what lets '-'
    // through. A date of blanks fails on its first digit.
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // civil_time_ms accepts year 0, so an unset year has to be refused here.
    if (*year == 0) return std::nullopt;
    return civil_time_ms(*year, *month, *day, *hour, *minute, *second, millisecond);
}

// SubSecTimeOriginal's leading digits as milliseconds ("5" is 500 ms, "123456" 123 ms).
int sub_second_ms(const std::string& text) {
    int ms = 0;
    int scale = 100;
    for (const char c : text) {
        if (c == ' ') continue;
        // scale runs 100, 10, 1, 0, so a fourth digit ends the loop and the result stays within 0
        // to 999, as civil_time_ms requires. "05" gives 50.
        if (!std::isdigit(static_cast<unsigned char>(c)) || scale == 0) break;
        ms += (c - '0') * scale;
        scale /= 10;
    }
    return ms;
}

}  // namespace

std::optional<std::int64_t> civil_time_ms(int year, int month, int day, int hour, int minute, int second,
                                          int millisecond) {
    static constexpr std::array<int, 12> DAYS{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes DAYS.
    if (month < 1 || month > 12 || day < 1 || day > DAYS[static_cast<std::size_t>(month - 1)]) return std::nullopt;
    // Second 60 is let through for leap seconds; it counts as the first second of the next minute.
    if (hour > 23 || minute > 59 || second > 60 || millisecond < 0 || millisecond > 999) return std::nullopt;
    if (hour < 0 || minute < 0 || second < 0) return std::nullopt;
    // Days from 1970-01-01 to the date (Howard Hinnant's days_from_civil).
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Division truncates toward zero, so negative years are shifted to round down: y = -1 gives
    // era -1 and year_of_era 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    // Years start in March here, which puts the leap day last: 1 March is day 0, 1 April 31, 1
    // January 306.
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // For 1970-01-01, y is 1969, era 4 and day_of_era 135080; 584388 + 135080 - 719468 = 0.
    const std::int64_t days = era * 146097 + day_of_era - 719468;
    return ((days * 24 + hour) * 60 + minute) * 60000 + std::int64_t{second} * 1000 + millisecond;
}

std::optional<std::int64_t> exif_capture_time_ms(std::span<const std::uint8_t> exif) {
    static constexpr std::array<std::uint8_t, 6> HEADER{'E', 'x', 'i', 'f', 0, 0};
    // Six header bytes plus the 8 of a TIFF header; testing the size first keeps std::equal inside
    // the block.
    if (exif.size() < HEADER.size() + 8 || !std::equal(HEADER.begin(), HEADER.end(), exif.begin())) return std::nullopt;
    const std::unique_ptr<ExifData, ExifDataFree> data(exif_data_new());
    if (!data) return std::nullopt;
    // Read as stored: following the standard, libexif would add the mandatory tags it finds
    // missing, DateTime among them, set to the present moment.
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(data.get(), exif.data(), static_cast<unsigned int>(exif.size()));
    std::string date = ascii_tag(data.get(), EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL);
    std::string sub_second = ascii_tag(data.get(), EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME_ORIGINAL);
    // Date and fraction are replaced together, so that a fraction is never added to the other
    // tag's time. A DateTimeOriginal filled with blanks is not empty and gets no fallback.
    if (date.empty()) {
        date = ascii_tag(data.get(), EXIF_IFD_0, EXIF_TAG_DATE_TIME);
        sub_second = ascii_tag(data.get(), EXIF_IFD_EXIF, EXIF_TAG_SUB_SEC_TIME);
    }
    return parse_date_time(date, sub_second_ms(sub_second));
}

std::optional<std::int64_t> heif_exif_capture_time_ms(std::span<const std::uint8_t> block) {
    if (block.size() < 4) return std::nullopt;
    const std::uint64_t offset = (std::uint64_t{block[0]} << 24) | (std::uint64_t{block[1]} << 16) |
                                 (std::uint64_t{block[2]} << 8) | block[3];
    // Subtracting on the right is sound because the size is at least 4. An offset of 6 puts the
    // TIFF header at byte 10.
    if (offset > block.size() - 4) return std::nullopt;
    const auto tiff = block.subspan(4 + static_cast<std::size_t>(offset));
    // exif_capture_time_ms insists on this prefix, so the TIFF data is copied behind a new one.
    std::vector<std::uint8_t> exif{'E', 'x', 'i', 'f', 0, 0};
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    return exif_capture_time_ms(exif);
}

}  // namespace sharpsift
