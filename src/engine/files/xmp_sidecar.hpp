// XMP sidecars as photo catalogs read them: the decision a packet holds (a reject, a pick, stars,
// a colour label) and the same packet with a mark applied, every other property left as it was.
//
//  - Rejected: xmp:Rating -1 (the XMP standard, darktable, Lightroom, Bridge) or digiKam:PickLabel 1
//    (namespace http://www.digikam.org/ns/1.0/). Kept: xmp:Rating 1 or more, or digiKam:PickLabel 3.
//    A packet that says both (three stars and a reject pick) counts as kept: the photographer
//    chose it once, and a kept image is never moved or marked.
//  - A mark: reject sets xmp:Rating -1 and digiKam:PickLabel 1; keep sets digiKam:PickLabel 3 and
//    leaves the rating alone; unkeep (taking back a keep this program wrote) removes
//    digiKam:PickLabel 3 and leaves the rating alone. Everything else (namespaces this program doesn't know, darktable's
//    history, Lightroom's crs: settings, colour labels) keeps its value; the layout becomes
//    Exiv2's. Before a packet is given back, it is parsed again and compared property by
//    property with the original: if Exiv2 could not write something back unchanged, the mark is
//    refused instead (MalformedSidecar), so a sidecar never loses what it held.
//
// Threads: any. Exiv2 0.27's XMP parser keeps global state (its namespace registry, the XMP
// toolkit), so every call into it in this program goes through this unit, under one lock.
#pragma once

#include "engine/image_record.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sharpsift {

struct SidecarDecision {
    std::optional<long> rating;      // xmp:Rating
    std::optional<long> pick_label;  // digiKam:PickLabel
    std::string label;               // xmp:Label ("Red", "Yellow", ...), empty when absent

    SidecarVerdict verdict() const;
};

enum class SidecarMark { reject, keep, unkeep };

// A packet that can't be read as XMP, or that Exiv2 can't write back without a loss. what() is
// one line.
class MalformedSidecar : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a sidecar's packet (an empty one holds nothing). Throws MalformedSidecar.
SidecarDecision read_sidecar_decision(std::string_view packet);

// Whether `decision` already carries `mark` in full, so that writing it would change nothing.
bool carries_mark(const SidecarDecision& decision, SidecarMark mark);

// `packet` with `mark` applied (an empty packet gives a new sidecar holding only the mark), as a
// sidecar file's whole contents: an XML declaration and the packet without a wrapper. Throws
// MalformedSidecar.
std::string apply_sidecar_mark(std::string_view packet, SidecarMark mark);

}  // namespace sharpsift
