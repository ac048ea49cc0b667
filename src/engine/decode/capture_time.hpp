// When a photo was taken, read from its EXIF data: DateTimeOriginal with SubSecTimeOriginal.
//
// A capture time is the camera's clock as the photo records it, counted in milliseconds from
// 1970-01-01 00:00 as if that clock showed UTC (EXIF stores no time zone before OffsetTime, and
// bursts only ever compare times of one camera). Free functions, no state: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sharpsift {

// Milliseconds of a civil date and time counted from 1970-01-01 00:00 (proleptic Gregorian
// calendar, no time zone); nullopt when a field is out of range.
std::optional<std::int64_t> civil_time_ms(int year, int month, int day, int hour, int minute, int second,
                                          int millisecond = 0);

// The capture time in an EXIF block: `exif` starts with "Exif\0\0" and the TIFF header (a JPEG's
// APP1 payload). DateTimeOriginal ("YYYY:MM:DD HH:MM:SS"), or DateTime when it is missing, plus
// SubSecTimeOriginal's leading digits as a fraction of a second. nullopt when there is no such
// tag, the block can't be parsed, or the date is blank or impossible ("0000:00:00 00:00:00").
std::optional<std::int64_t> exif_capture_time_ms(std::span<const std::uint8_t> exif);

// The same from a HEIF file's EXIF metadata block, which starts with a 4-byte big-endian offset
// from its end to the TIFF header.
std::optional<std::int64_t> heif_exif_capture_time_ms(std::span<const std::uint8_t> block);

}  // namespace sharpsift
